// The command line: flags, defaults, and the refusals that stop start-up.
#include "options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace service_test {
namespace {

service::Options parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kavro-service");
  return service::parse_options(static_cast<int>(args.size()), args.data());
}

TEST(Options, DefaultsServeLoopbackOnTheAgentsDefaultPort) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  const auto options = parse({});
  EXPECT_TRUE(options.error.empty()) << options.error;
  EXPECT_EQ(options.config.address, "127.0.0.1");
  EXPECT_EQ(options.config.port, 8788);
  EXPECT_EQ(options.config.database, "/tmp/xdg-data/kavro-service/kavro.db");
  EXPECT_EQ(options.admin_token_file, "/tmp/xdg-data/kavro-service/admin-token");
  EXPECT_EQ(options.config.fs_timeout, std::chrono::seconds(30));
  EXPECT_FALSE(options.config.insecure_listen);

  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(parse({}).config.database, "/home/someone/.local/share/kavro-service/kavro.db");
}

TEST(Options, FlagsSetTheConfiguration) {
  const auto options =
      parse({"--listen", "::1", "--port", "0", "--database", "/srv/k.db", "--email", "me@example.org",
             "--tls-cert", "c.pem", "--tls-key", "k.pem", "--insecure-listen", "--fs-timeout", "5",
             "--admin-token-file", "/srv/admin"});
  ASSERT_TRUE(options.error.empty()) << options.error;
  EXPECT_EQ(options.config.address, "::1");
  EXPECT_EQ(options.config.port, 0);
  EXPECT_EQ(options.config.database, "/srv/k.db");
  EXPECT_EQ(options.config.email, "me@example.org");
  EXPECT_EQ(options.config.tls_certificate, "c.pem");
  EXPECT_EQ(options.config.tls_key, "k.pem");
  EXPECT_TRUE(options.config.insecure_listen);
  EXPECT_EQ(options.config.fs_timeout, std::chrono::seconds(5));
  EXPECT_EQ(options.admin_token_file, "/srv/admin");
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"--version"}).version);
  EXPECT_NE(service::usage().find("--insecure-listen"), std::string::npos);
}

TEST(Options, RefusesWhatCannotBeUsed) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
  } cases[] = {
      {"unknown flag", {"--verbose"}},
      {"port out of range", {"--port", "70000"}},
      {"port not a number", {"--port", "http"}},
      {"flag without value", {"--database"}},
      {"empty e-mail", {"--email", ""}},
      {"time-out zero", {"--fs-timeout", "0"}},
      {"token without subcommand", {"token"}},
      {"token create without name", {"token", "create", "--scope", "shell"}},
      {"token create without scope", {"token", "create", "--name", "x"}},
      {"token expiry zero", {"token", "create", "--name", "x", "--scope", "shell", "--expires-in-days", "0"}},
      {"token unknown flag", {"token", "create", "--name", "x", "--scope", "shell", "--port", "1"}},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.args).error.empty()) << c.name;
}

TEST(Options, OriginsForProxiesAndBrowsers) {
  const auto options = parse({"--public-origin", "https://kavro.example.org", "--allowed-origin",
                              "https://a.example", "--allowed-origin", "http://localhost:3000"});
  ASSERT_TRUE(options.error.empty()) << options.error;
  EXPECT_EQ(options.config.public_origin, "https://kavro.example.org");
  EXPECT_EQ(options.config.allowed_origins,
            (std::vector<std::string>{"https://a.example", "http://localhost:3000"}));

  struct Case {
    const char* origin;
    bool valid;
  } cases[] = {
      {"https://kavro.example.org", true},     {"http://127.0.0.1:8788", true},
      {"https://kavro.example.org/", true},    {"https://kavro.example.org/mcp", false},
      {"ftp://kavro.example.org", false},      {"kavro.example.org", false},
      {"https://user@kavro.example.org", false}, {"https://kavro.example.org?x=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(service::origin_refusal(c.origin).empty(), c.valid) << c.origin;
}

TEST(Options, TokenCreateTakesNameScopesExpiryAndDatabase) {
  const auto options = parse({"token", "create", "--name", "laptop assistant", "--scope",
                              "files:read shell", "--expires-in-days", "30", "--database", "/srv/k.db"});
  ASSERT_TRUE(options.error.empty()) << options.error;
  EXPECT_TRUE(options.token.requested);
  EXPECT_EQ(options.token.name, "laptop assistant");
  EXPECT_EQ(options.token.scopes, "files:read shell");
  EXPECT_EQ(options.token.expires_in_days, 30);
  EXPECT_EQ(options.config.database, "/srv/k.db");
}

}  // namespace
}  // namespace service_test
