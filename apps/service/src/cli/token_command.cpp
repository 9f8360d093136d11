/*
 * Creates one access token for the token create command. The request is validated before any
 * database is opened, then stored through AccessTokens. Exit status is 2 for a refused request, 1
 * for any exception while storing, and 0 on success.
 */
#include "cli/token_command.hpp"

#include "store/clock.hpp"
#include "store/access_tokens.hpp"
#include "store/store.hpp"

#include <stdexcept>

namespace service {

int run_token_command(const Options& options, std::ostream& out, std::ostream& err) {
  const mcp::TokenRequest request{options.token.name, options.token.scopes, options.token.expires_in_days};
  if (const auto why = mcp::AccessTokens::refusal(request); !why.empty()) {
    err << "kavro-service: " << why << "\n";
    return 2;
  }
  try {
    Store store(options.config.database);
    SystemClock clock;
    mcp::AccessTokens tokens(store, clock);
    const auto created = tokens.create(request);
    // Only the secret goes to out, so it can be captured apart from the summary written to err.
    out << created.token << "\n";
    err << "Access token \"" << created.record.name << "\" with scopes \"" << created.record.scopes << "\""
        << (created.record.expires_at ? ", expires in " + std::to_string(*options.token.expires_in_days) + " days"
                                      : std::string())
        << ". It is shown only this once; use it as \"Authorization: Bearer <token>\" at /mcp.\n";
    return 0;
  } catch (const std::exception& error) {
    err << "kavro-service: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace service
