#include "account/pages.hpp"

#include "account/account_files.hpp"

#include <array>

namespace service {
namespace {

struct Page {
  std::string_view path;
  std::string_view file;  // in apps/service/assets/account/
  std::string_view content_type;
};

constexpr std::array kPages{
    Page{"/account/", "index.html", "text/html; charset=utf-8"},
    Page{"/account/index.html", "index.html", "text/html; charset=utf-8"},
    Page{"/account/app.css", "app.css", "text/css; charset=utf-8"},
    Page{"/account/app.js", "app.js", "text/javascript; charset=utf-8"},
};

}  // namespace

std::optional<Asset> account_asset(std::string_view path) {
  for (const auto& page : kPages) {
    if (page.path != path) continue;
    const auto body = account_file(page.file);
    if (!body) return std::nullopt;
    return Asset{page.content_type, *body};
  }
  return std::nullopt;
}

}  // namespace service
