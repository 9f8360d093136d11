/*
 * Renders the HTML pages of the authorization flow from fixed head and foot fragments: the consent
 * form, the sign-in instructions, an error page and a redirect step. Every value that reaches
 * markup passes through escape. The consent form posts the pending request's id, the CSRF value
 * and the chosen decision to /oauth/consent.
 */
#include "oauth/consent_page.hpp"

#include "oauth/rules.hpp"

namespace service::oauth::pages {
namespace {

constexpr std::string_view kHead = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kavro: connect an app</title>
<link rel="stylesheet" href="/account/app.css">
</head>
<body>
<header><h1>Kavro</h1></header>
<main>
)html";

constexpr std::string_view kFoot = "</main>\n</body>\n</html>\n";

// The account page's token form says the same beside its "Change files".
constexpr std::string_view kChangeFilesNote =
    "On a device in Full Access, changing files lets an app change what runs on it, for example "
    "through a shell's start-up file such as ~/.bashrc. Allow it only to an app you would let run "
    "commands.";

}  // namespace

// Replaces the five characters that can end element text or a single- or double-quoted attribute
// value. All other bytes, including multibyte UTF-8, are copied unchanged.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string consent(const ConsentView& view) {
  std::string html(kHead);
  html += "<section id=\"consent\">\n<h2>Connect an app</h2>\n";
  // Where the answer goes is the one thing about the app this page can vouch for.
  html += "<p class=\"return-host\">Your answer goes to <strong id=\"consent-host\">" + escape(view.return_host) +
          "</strong></p>\n";
  // The name comes from the client and is escaped like every other value in the view.
  html += "<p><strong id=\"consent-client\">" + escape(view.client_name) + "</strong>";
  if (view.self_named) html += " <span id=\"consent-self-named\">(a name the app gave itself)</span>";
  html += " asks to use your Kavro devices.</p>\n";
  // When the name is self-chosen, the warning points the user back to the return host, the one
  // value the page vouches for.
  if (view.self_named) {
    html += "<p>Kavro cannot check an app's name. Allow only if you started connecting an app that returns to " +
            escape(view.return_host) + ".</p>\n";
  }
  html += "<dl>\n<dt>App</dt><dd id=\"consent-client-id\">" + escape(view.client_id) + "</dd>\n</dl>\n";
  html += "<p>If you allow it, it can:</p>\n<ul id=\"consent-scopes\">\n";
  // Listed every time, whatever scopes were asked for.
  html += "<li>See which devices you have connected</li>\n";
  bool writes = false;
  for (const auto& scope : view.scopes) {
    html += "<li data-scope=\"" + escape(scope) + "\">" + escape(scope_in_words(scope)) + "</li>\n";
    // The write note appears once, after the list, if any requested scope is exactly
    // "files:write".
    writes = writes || scope == "files:write";
  }
  html += "</ul>\n";
  if (writes) html += "<p id=\"consent-write-note\">" + escape(kChangeFilesNote) + "</p>\n";
  html +=
      "<p>Each device's own access settings still apply. You can disconnect the app "
      "at any time on your account page.</p>\n";
  html += "<form method=\"post\" action=\"/oauth/consent\" class=\"actions\">\n";
  // The hidden request id and CSRF value come back with the POST. The button that was pressed
  // supplies decision=allow or decision=deny.
  html += "<input type=\"hidden\" name=\"request\" value=\"" + escape(view.request_id) + "\">\n";
  html += "<input type=\"hidden\" name=\"csrf\" value=\"" + escape(view.csrf) + "\">\n";
  html += "<button type=\"submit\" name=\"decision\" value=\"allow\" id=\"consent-allow\">Allow</button>\n";
  html += "<button type=\"submit\" name=\"decision\" value=\"deny\" id=\"consent-deny\">Deny</button>\n";
  html += "</form>\n</section>\n";
  html += kFoot;
  return html;
}

// A fixed page with no outside values, so nothing on it needs escaping.
std::string sign_in_first() {
  std::string html(kHead);
  html += R"html(<section id="consent-signed-out">
<h2>Sign in to connect an app</h2>
<p>An app asks to use your Kavro devices. Sign in to your account first: on the computer that
runs the service, run</p>
<pre>kavro-service signin-link</pre>
<p>and open the address it prints in this browser. You come back here to allow or deny the app.</p>
</section>
)html";
  html += kFoot;
  return html;
}

std::string error(std::string_view message) {
  std::string html(kHead);
  html += "<section id=\"consent-error\">\n<h2>This app cannot be connected</h2>\n<p id=\"consent-error-text\">" +
          escape(message) + "</p>\n</section>\n";
  html += kFoot;
  return html;
}

// A zero-delay meta refresh, with the same escaped path as a plain link for browsers that do not
// follow the refresh.
std::string continue_to(std::string_view path) {
  const auto target = escape(path);
  return "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" + target +
         "\"><title>Kavro</title><p><a href=\"" + target + "\">Continue</a></p>\n";
}

}  // namespace service::oauth::pages
