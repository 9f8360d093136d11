#pragma once

#include <optional>
#include <string_view>

namespace service {

// The account pages' files (apps/service/assets/account/), compiled into the program when it is
// built: a file's bytes by its name ("index.html", "app.css", "app.js").
std::optional<std::string_view> account_file(std::string_view name);

}  // namespace service
