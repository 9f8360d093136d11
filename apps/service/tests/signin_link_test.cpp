// `kavro-service signin-link` against a running service: the address it prints opens the
// account pages, on the public origin when the service has one, also when the flags come from
// the packaged options file.
#include "cli/signin_link.hpp"
#include "cli/options.hpp"
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace service_test {
namespace signin_link_test {

class SigninLink : public ::testing::Test {
 protected:
  SigninLink() { std::ofstream(token_file()) << svc.service().admin_token() << "\n"; }
  std::filesystem::path token_file() const { return svc.folder() / "admin-token"; }

  // The command's own reading of its command line, as `kavro-service signin-link ARGS...`.
  std::string run(std::vector<std::string> args) {
    args.insert(args.begin(), "signin-link");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    const auto options = service::parse_options(static_cast<int>(argv.size()), argv.data());
    EXPECT_TRUE(options.error.empty()) << options.error;
    return service::request_signin_link(options);
  }
  std::vector<std::string> own_flags() {
    return {"--port", std::to_string(svc.port()), "--admin-token-file", token_file().string()};
  }
  // The path of a printed address signs in once.
  void expect_signs_in(const std::string& link, const std::string& origin) {
    ASSERT_TRUE(link.starts_with(origin + "/account/signin?token=")) << link;
    const auto reply = send_request(svc.port(), "GET", link.substr(origin.size()));
    EXPECT_EQ(reply.status, 200) << reply.describe();
    EXPECT_TRUE(reply.header("set-cookie").starts_with("kavro_session=")) << reply.describe();
  }

  RunningService svc;
};

TEST_F(SigninLink, PrintsTheListenersAddressWithoutAPublicOrigin) {
  expect_signs_in(run(own_flags()), "http://127.0.0.1:" + std::to_string(svc.port()));
}

TEST_F(SigninLink, PrintsThePublicOriginWhenOneIsGiven) {
  auto flags = own_flags();
  flags.insert(flags.end(), {"--public-origin", "https://kavro.example.org/"});
  expect_signs_in(run(flags), "https://kavro.example.org");
}

TEST_F(SigninLink, ReadsThePublicOriginFromTheOptionsFile) {
  const auto conf = svc.folder() / "kavro-service.conf";
  std::ofstream(conf) << "# as in /etc/kavro-service/kavro-service.conf\n"
                      << "KAVRO_SERVICE_OPTIONS=\"--listen 127.0.0.1 --port " << svc.port()
                      << " --email owner@localhost --public-origin https://kavro.example.org\"\n";
  expect_signs_in(run({"--admin-token-file", token_file().string(), "--config", conf.string()}),
                  "https://kavro.example.org");
}

TEST_F(SigninLink, RefusesAPublicOriginThatIsNoOrigin) {
  auto flags = own_flags();
  flags.insert(flags.end(), {"--public-origin", "https://kavro.example.org/account"});
  try {
    run(flags);
    FAIL() << "a path is not an origin";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("--public-origin"), std::string::npos) << error.what();
  }
}

}  // namespace signin_link_test
}  // namespace service_test
