// The command line: flags, defaults, and the refusals that stop start-up.
#include "store/clock.hpp"
#include "cli/options.hpp"
#include "cli/options_file.hpp"
#include "cli/server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace service_test {
namespace options_test {

// Prepends a program name because parse_options treats its first word as the program, as argv
// does. The vector is taken by value, so the insert never touches the caller's list, and
// args.data() stays valid for the whole call.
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
  // With XDG_DATA_HOME unset, the base falls back to HOME plus ".local/share". So "/home/someone"
  // becomes "/home/someone/.local/share/kavro-service/kavro.db".
  EXPECT_EQ(parse({}).config.database, "/home/someone/.local/share/kavro-service/kavro.db");
}

TEST(Options, FlagsSetTheConfiguration) {
  // Each value flag consumes the following word, while --insecure-listen consumes none, so
  // "--fs-timeout" after it is still read as a flag. Port 0 is accepted here, whereas 70000 is
  // refused in the next test.
  const auto options = parse({"--listen", "::1", "--port", "0", "--database", "/srv/k.db", "--email", "me@example.org",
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
  // --help and --version only set booleans on the result, leaving it to the caller to act on them.
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"--version"}).version);
  EXPECT_NE(service::usage().find("--insecure-listen"), std::string::npos);
}

// Refusals come back as a non-empty error string rather than an exception. The token subcommand
// has its own flag set: --port is refused after "token create", yet --database is accepted there
// in a later test.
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
      {"per-peer cap zero", {"--max-unauthenticated-per-peer", "0"}},
      {"per-peer cap not a number", {"--max-unauthenticated-per-peer", "many"}},
      {"token without subcommand", {"token"}},
      {"token create without name", {"token", "create", "--scope", "shell"}},
      {"token create without scope", {"token", "create", "--name", "x"}},
      {"token expiry zero", {"token", "create", "--name", "x", "--scope", "shell", "--expires-in-days", "0"}},
      {"token unknown flag", {"token", "create", "--name", "x", "--scope", "shell", "--port", "1"}},
  };
  // Streaming the case name labels whichever case failed to produce an error.
  for (const auto& c : cases) EXPECT_FALSE(parse(c.args).error.empty()) << c.name;
}

TEST(Options, OriginsForProxiesAndBrowsers) {
  // --allowed-origin may repeat and collects its values in command-line order, while
  // --public-origin holds one value.
  const auto options = parse({"--public-origin", "https://kavro.example.org", "--allowed-origin", "https://a.example",
                              "--allowed-origin", "http://localhost:3000"});
  ASSERT_TRUE(options.error.empty()) << options.error;
  EXPECT_EQ(options.config.public_origin, "https://kavro.example.org");
  EXPECT_EQ(options.config.allowed_origins, (std::vector<std::string>{"https://a.example", "http://localhost:3000"}));

  struct Case {
    const char* origin;
    bool valid;
  } cases[] = {
      {"https://kavro.example.org", true},       {"http://127.0.0.1:8788", true},
      {"https://kavro.example.org/", true},      {"https://kavro.example.org/mcp", false},
      {"ftp://kavro.example.org", false},        {"kavro.example.org", false},
      {"https://user@kavro.example.org", false}, {"https://kavro.example.org?x=1", false},
  };
  // An empty refusal means the origin is acceptable. The cases accept http or https with a host,
  // an optional port and at most a bare trailing slash. They refuse a path, user info, a query,
  // another scheme or a missing scheme.
  for (const auto& c : cases) EXPECT_EQ(service::origin_refusal(c.origin).empty(), c.valid) << c.origin;
}

TEST(Options, TrustedProxiesAndThePerPeerCap) {
  const auto options = parse({"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "::1",
                              "--max-unauthenticated-per-peer", "8"});
  ASSERT_TRUE(options.error.empty()) << options.error;
  EXPECT_EQ(options.config.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(options.config.limits.max_unauthenticated_per_peer, 8u);
  // Without the flag the per-peer cap is 64; "--max-unauthenticated-per-peer 8" lowers it to 8.
  EXPECT_EQ(parse({}).config.limits.max_unauthenticated_per_peer, 64u);

  // A proxy named by anything but an address is refused at start.
  auto config = parse({"--trusted-proxy", "proxy.example", "--port", "0"}).config;
  // The database is pointed into the temporary directory so that this construction does not use
  // the default path under the user's data directory.
  config.database = std::filesystem::temp_directory_path() / "kavro-options-unused.db";
  service::ManualClock clock{0};
  EXPECT_THROW(service::Service(config, clock), std::runtime_error);
}

TEST(Options, TokenCreateTakesNameScopesExpiryAndDatabase) {
  // Values containing spaces arrive as single argv words and are stored verbatim. The scopes stay
  // one unsplit string, "files:read shell", and --database still lands in the shared config.
  const auto options = parse({"token", "create", "--name", "laptop assistant", "--scope", "files:read shell",
                              "--expires-in-days", "30", "--database", "/srv/k.db"});
  ASSERT_TRUE(options.error.empty()) << options.error;
  EXPECT_TRUE(options.token.requested);
  EXPECT_EQ(options.token.name, "laptop assistant");
  EXPECT_EQ(options.token.scopes, "files:read shell");
  EXPECT_EQ(options.token.expires_in_days, 30);
  EXPECT_EQ(options.config.database, "/srv/k.db");
}

// --- --config: the flags of the systemd unit's environment file ---------------------------

class OptionsFile : public ::testing::Test {
 protected:
  OptionsFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-options-XXXXXX").string();
    // mkstemp rewrites the XXXXXX in place, which is why it is given pattern.data(), and creates
    // the file. A negative result means no file exists, so the constructor throws instead of
    // keeping a bad path.
    if (::mkstemp(pattern.data()) < 0) throw std::runtime_error("mkstemp failed");
    file_ = pattern;
  }
  ~OptionsFile() override { std::filesystem::remove(file_); }
  // Truncates and rewrites the one fixture file on every call, so cases in a loop reuse a single
  // path. The temporary ofstream closes at the end of its statement, so the text is on disk before
  // the path is returned.
  const std::filesystem::path& with(const std::string& text) {
    std::ofstream(file_, std::ios::trunc) << text;
    return file_;
  }

 private:
  std::filesystem::path file_;
};

TEST_F(OptionsFile, ReadsTheVariableAsSystemdDoesAndSplitsItAtWhiteSpace) {
  // Quotes are stripped and the value splits at spaces and tabs. Spaces around the name and '='
  // are tolerated, and lines starting with # or ; are skipped. The last assignment overrides
  // earlier ones, and a backslash keeps a double quote literal.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"double quotes", "KAVRO_SERVICE_OPTIONS=\"--port 1 --email a@b\"\n", {"--port", "1", "--email", "a@b"}},
      {"single quotes, tabs", "KAVRO_SERVICE_OPTIONS='--port\t1'\n", {"--port", "1"}},
      {"unquoted", "KAVRO_SERVICE_OPTIONS=--port 1\n", {"--port", "1"}},
      {"comments, blanks, other variables",
       "# c\n; c\n\nOTHER=\"--port 2\"\n KAVRO_SERVICE_OPTIONS = \"--port 3\"\n",
       {"--port", "3"}},
      {"the last assignment wins", "KAVRO_SERVICE_OPTIONS=--port 1\nKAVRO_SERVICE_OPTIONS=--port 2\n", {"--port", "2"}},
      {"escaped quote", "KAVRO_SERVICE_OPTIONS=\"--email \\\"a\\\"@b\"\n", {"--email", "\"a\"@b"}},
      {"no variable", "OTHER=1\n", {}},
  };
  for (const auto& c : cases) {
    const auto read = service::read_options_file(with(c.text));
    EXPECT_TRUE(read.error.empty()) << c.name << ": " << read.error;
    EXPECT_EQ(read.words, c.words) << c.name;
  }
  // An unclosed quote, a line without '=' and an unreadable path each yield an error.
  EXPECT_FALSE(service::read_options_file(with("KAVRO_SERVICE_OPTIONS=\"--port 1\n")).error.empty()) << "an open quote";
  EXPECT_FALSE(service::read_options_file(with("--port 1\n")).error.empty()) << "not an assignment";
  EXPECT_FALSE(service::read_options_file("/nonexistent/kavro-service.conf").error.empty());
}

TEST_F(OptionsFile, StandsForItsFlagsWhereItIsGivenAndLaterFlagsWin) {
  const auto& file =
      with("KAVRO_SERVICE_OPTIONS=\"--port 9000 --email a@example.org --public-origin https://k.example\"\n");
  const auto options = parse({"--port", "1", "--config", file.c_str(), "--email", "b@example.org"});
  ASSERT_TRUE(options.error.empty()) << options.error;
  EXPECT_EQ(options.config.port, 9000);
  EXPECT_EQ(options.config.email, "b@example.org");
  EXPECT_EQ(options.config.public_origin, "https://k.example");

  EXPECT_FALSE(parse({"--config"}).error.empty());
  EXPECT_FALSE(parse({"--config", "/nonexistent/kavro-service.conf"}).error.empty());
  // Words read from the file pass through the same parser, so the unknown --colour is refused.
  EXPECT_FALSE(parse({"--config", with("KAVRO_SERVICE_OPTIONS=--colour red\n").c_str()}).error.empty())
      << "a flag from the file is checked like one on the command line";
}

// The file's commented example for serving over the network must start as it is, once uncommented.
TEST_F(OptionsFile, ThePackagedNetworkExampleIsAConfigurationTheServiceAccepts) {
  std::ifstream packaged(KAVRO_PACKAGED_OPTIONS_FILE);
  std::string line;
  std::string example;
  // Keeps the last line that begins "#KAVRO_SERVICE_OPTIONS=", and substr(1) drops the leading '#'
  // to uncomment it.
  while (std::getline(packaged, line)) {
    if (line.starts_with("#KAVRO_SERVICE_OPTIONS=")) example = line.substr(1);
  }
  ASSERT_FALSE(example.empty()) << "no commented example in " << KAVRO_PACKAGED_OPTIONS_FILE;
  const auto options = parse({"--config", with(example + "\n").c_str()});
  ASSERT_TRUE(options.error.empty()) << options.error;
  EXPECT_EQ(options.config.address, "0.0.0.0");
  EXPECT_EQ(service::listen_refusal(options.config), "") << example;
}

TEST(Options, ThePackagedOptionsFileServesLoopbackOnTheDefaultPort) {
  // Only the uncommented assignment in the packaged file counts, and it must reproduce the
  // loopback address and port 8788, adding owner@localhost as the e-mail.
  const auto options = parse({"--config", KAVRO_PACKAGED_OPTIONS_FILE});
  ASSERT_TRUE(options.error.empty()) << options.error;
  EXPECT_EQ(options.config.address, "127.0.0.1");
  EXPECT_EQ(options.config.port, 8788);
  EXPECT_EQ(options.config.email, "owner@localhost");
}

}  // namespace options_test
}  // namespace service_test
