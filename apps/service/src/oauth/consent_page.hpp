#pragma once

#include <string>
#include <string_view>
#include <vector>

// The pages a person sees during authorization, as complete HTML documents. Every text that
// comes from outside is escaped.
namespace service::oauth::pages {

struct ConsentView {
  std::string request_id;
  std::string csrf;
  std::string client_name;
  bool self_named = false;  // a name the app gave itself when it registered
  std::string client_id;
  std::string return_host;
  std::vector<std::string> scopes;
};

std::string consent(const ConsentView& view);
// Not signed in: how to get a sign-in address; the page returns to the consent afterwards.
std::string sign_in_first();
std::string error(std::string_view message);
// A same-origin step, so the browser sends the strict session cookie on the next load.
std::string continue_to(std::string_view path);

std::string escape(std::string_view text);

}  // namespace service::oauth::pages
