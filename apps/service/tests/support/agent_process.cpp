/*
 * Runs the built agent as a child process for tests: the constructor writes its device token into
 * a private home, spawns it with an environment of only a few variables that aim both websocket
 * channels at loopback, and sends its standard output and error to files there. output and
 * wait_output read those files back, and the destructor interrupts the process and kills it if it
 * lingers.
 */
#include "support/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace service_test {

namespace {

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

AgentProcess::AgentProcess(const std::filesystem::path& home, unsigned short port, const std::string& credential)
    : home_(home) {
  std::filesystem::create_directories(home / ".config" / "kavro");
  const auto token = home / ".config" / "kavro" / "device-token";
  std::ofstream(token) << credential;
  std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string base = "ws://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "KAVRO_WS_URL=" + base + "/agent/ws",
                                  "KAVRO_MCP_WS_URL=" + base + "/beta/agent/ws",
                                  "KAVRO_DEVICE_TOKEN_FILE=" + token.string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (home / "agent.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (home / "agent.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string path = KAVRO_AGENT_PATH;
  char* argv[] = {path.data(), nullptr};
  // On a failed spawn pid_ stays -1, so started() reports false and the destructor signals
  // nothing.
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // in case a test held it stopped
  ::kill(pid_, SIGINT);
  int status = 0;
  // An interrupt while a channel is connecting is not seen; a kill then ends it.
  for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

std::string AgentProcess::output() const { return slurp(home_ / "agent.out") + slurp(home_ / "agent.err"); }

bool AgentProcess::wait_output(const std::string& text) const {
  // Up to 1200 rereads of both files 50 ms apart, about a minute in all.
  for (int i = 0; i < 1200; ++i) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace service_test
