#include "operations/shell.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sys/wait.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "core/messages.hpp"
#include "core/utf8.hpp"
#include "operations/args.hpp"
#include "operations/child_process.hpp"
#include "operations/text_limit.hpp"
#include "operations/timeout.hpp"

namespace operations {
namespace {

namespace asio = boost::asio;

// Bytes kept per output stream: one more than may be returned, so that too much is noticed.
constexpr std::size_t kReadLimit = kMaxTextBytes + 1;

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

struct StreamOutput {
  std::string bytes;
  bool failed = false;
};

// Reads one pipe until end of file or kReadLimit bytes, then closes our end, so a command
// that keeps writing gets a broken pipe.
asio::awaitable<StreamOutput> read_stream(asio::posix::stream_descriptor& pipe) {
  StreamOutput out;
  out.bytes.resize(kReadLimit);
  std::size_t size = 0;
  while (size < kReadLimit) {
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(out.bytes.data() + size, kReadLimit - size),
                                                    asio::as_tuple(asio::use_awaitable));
    size += n;
    if (error == asio::error::eof) break;
    if (error) {
      out.failed = true;
      break;
    }
  }
  out.bytes.resize(size);
  boost::system::error_code ignored;
  pipe.close(ignored);
  co_return out;
}

struct Collected {
  StreamOutput stdout_text;
  StreamOutput stderr_text;
  child_process::Exit exit;
};

// Both streams at once, then the exit.
asio::awaitable<Collected> collect(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                                   child_process::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  auto [stdout_text, stderr_text] = co_await (read_stream(out) && read_stream(err));
  Collected collected{std::move(stdout_text), std::move(stderr_text), {}};
  collected.exit = co_await child.wait_exit();
  co_return collected;
}

asio::awaitable<Outcome> run(std::string command, std::filesystem::path cwd,
                             std::chrono::steady_clock::duration limit) {
  auto child = child_process::spawn_zsh(command, cwd);
  if (!child) co_return messages::could_not_spawn_shell;

  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child->take_stdout());
  asio::posix::stream_descriptor err(executor, child->take_stderr());

  auto collected = co_await with_timeout(collect(out, err, *child), limit);
  if (!collected) {
    // The shell and everything it started: nothing outlives the time limit.
    child->kill_and_abandon();
    co_return messages::command_timed_out;
  }
  if (collected->stdout_text.failed || collected->stderr_text.failed) co_return messages::could_not_collect_output;
  if (collected->stdout_text.bytes.size() > kMaxTextBytes || collected->stderr_text.bytes.size() > kMaxTextBytes)
    co_return messages::command_output_exceeded;
  if (collected->exit.failed) co_return messages::command_wait_failed;

  const int status = collected->exit.status;
  nlohmann::json data = {
      {"exitCode", WIFEXITED(status) ? nlohmann::json(WEXITSTATUS(status)) : nlohmann::json(nullptr)},
      {"stdout", utf8::lossy(collected->stdout_text.bytes)},
      {"stderr", utf8::lossy(collected->stderr_text.bytes)},
      {"durationLimitSeconds", kShellTimeLimit.count()},
  };
  co_return data;
}

}  // namespace

asio::awaitable<Outcome> shell(const nlohmann::json& request, const std::filesystem::path& home) {
  return shell(request, home, kShellTimeLimit);
}

asio::awaitable<Outcome> shell(const nlohmann::json& request, const std::filesystem::path& home,
                               std::chrono::steady_clock::duration limit) {
  auto command = data_string(request, "command", kMaxCommandBytes);
  if (const auto* message = std::get_if<Message>(&command)) co_return *message;
  if (is_blank(std::get<std::string>(command))) co_return messages::empty_command;

  std::filesystem::path cwd = home;
  if (request.is_object() && request.contains("cwd")) {
    auto resolved = path_arg(request, "cwd", home);
    if (const auto* message = std::get_if<Message>(&resolved)) co_return *message;
    cwd = std::get<std::filesystem::path>(resolved);
  }
  std::error_code error;
  if (!std::filesystem::is_directory(cwd, error)) co_return messages::working_directory_missing;

  // The readers, the exit wait and the watchdog share one strand, whatever thread pool the
  // caller runs on.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run(std::get<std::string>(command), cwd, limit), asio::use_awaitable);
}

void stop_running_shells() { child_process::stop_all(); }

}  // namespace operations
