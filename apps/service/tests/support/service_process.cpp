#include "support/service_process.hpp"

#include "support/service_fixture.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

namespace service_test {

namespace {

// Answers the whole file as one string; a missing or unreadable file gives an empty string.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& extra) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-process-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created folder's
  // name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  std::vector<std::string> args{KAVRO_SERVICE_PATH,
                                "--listen",
                                "127.0.0.1",
                                "--port",
                                "0",
                                "--admin-token-file",
                                (folder_ / "admin-token").string()};
  // Only an argument exactly equal to "--database" counts as the caller choosing the database;
  // caller options follow the defaults on the command line.
  if (std::find(extra.begin(), extra.end(), "--database") == extra.end()) {
    args.insert(args.end(), {"--database", (folder_ / "kavro.db").string()});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  const auto out = (folder_ / "stdout").string();
  const auto err = (folder_ / "stderr").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Redirecting before execv makes the banner land in the file port() reads; exit codes 126 and
    // 127 tell a failed redirect from a failed exec.
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) _exit(126);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
}

ServiceProcess::~ServiceProcess() {
  // SIGKILL followed by a blocking waitpid reaps the child so no zombie remains; the error_code
  // overload keeps remove_all from throwing inside a destructor.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

unsigned short ServiceProcess::port() {
  if (port_ == 0) {
    std::smatch match;
    // The banner's first line, "Kavro service listening on http://127.0.0.1:PORT ...", or the
    // process's end.
    eventually([&] {
      const auto banner = read_file(folder_ / "stdout");
      if (std::regex_search(banner, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+) )"))) return true;
      return pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0;
    });
    // When polling gave up or the process ended without a banner, match stays empty and port_
    // stays 0, so a later call polls again.
    if (!match.empty()) port_ = static_cast<unsigned short>(std::stoi(match[1]));
  }
  return port_;
}

std::string ServiceProcess::admin_authorization() {
  port();  // the token file is written before the banner
  std::string token = read_file(folder_ / "admin-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return "Bearer " + token;
}

std::string ServiceProcess::log() const { return read_file(folder_ / "stderr"); }

std::string ServiceProcess::output() const { return read_file(folder_ / "stdout"); }

void ServiceProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

// Answers the raw wait status, to be read with WIFEXITED/WEXITSTATUS or WIFSIGNALED; pid_ becomes
// -1 either way, so the destructor will not kill a reaped pid.
int ServiceProcess::wait_exit() {
  if (pid_ <= 0) return -1;
  int status = -1;
  const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    status = -1;
  }
  pid_ = -1;
  return status;
}

}  // namespace service_test
