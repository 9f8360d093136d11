#pragma once

#include <nlohmann/json.hpp>

// Demonstration reads and listings confined to ~/Kavro-Test.
namespace test_fs {

// Answers a "read" or "list" request whose `demo` is true with its "fs_result".
nlohmann::json handle(const nlohmann::json& request);

}  // namespace test_fs
