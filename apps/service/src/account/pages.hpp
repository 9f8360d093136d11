#pragma once

#include <optional>
#include <string_view>

namespace service {

struct Asset {
  std::string_view content_type;
  std::string_view body;
};

// The account pages' files, compiled into the program: "/account/", "/account/app.css",
// "/account/app.js".
std::optional<Asset> account_asset(std::string_view path);

}  // namespace service
