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
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.args).error.empty()) << c.name;
}

}  // namespace
}  // namespace service_test
