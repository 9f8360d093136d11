#pragma once

#include "store/database.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace service {

// Where the request coroutines make their database calls:
//   auto device = co_await database_work.run([&] { return store.devices().device(id); });
// On SQLite (a local file) the call runs at once on the calling thread, as cheap as a call
// made directly. On PostgreSQL each statement is a round trip to the server: the call runs on
// the database thread while the coroutine waits, the I/O thread serves every other connection
// meanwhile, and the coroutine resumes on the I/O thread with the call's result or the
// exception it threw (DatabaseUnreachable included).
//
// One database thread: the stores share one connection, and some keep state of their own in
// memory (rate limits, caches), which one thread uses without locks. At most `max_waiting`
// calls wait for it; more fail at once with DatabaseBusy, so that a database that falls behind
// costs callers a 503 rather than the service unbounded memory.
class DatabaseWork {
 public:
  // Calls run on the calling thread.
  DatabaseWork() = default;
  // Calls run on a database thread of their own and resume on `io`.
  DatabaseWork(boost::asio::any_io_executor io, std::size_t max_waiting);
  ~DatabaseWork();
  DatabaseWork(const DatabaseWork&) = delete;
  DatabaseWork& operator=(const DatabaseWork&) = delete;

  // `work` must stay valid until the call ends; a lambda capturing the coroutine's locals by
  // reference does, since the coroutine waits for it.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> run(Work work);

  using Job = std::function<void()>;
  // Runs `job` on the database thread after the calls and jobs already waiting, with nothing
  // awaiting it: from any thread, not counted against max_waiting, its exceptions its own.
  void post(Job job);

  // Ends the database thread after the call it runs now; calls still waiting are dropped with
  // their coroutines. For an I/O thread that has stopped.
  void stop();
  // Ends the database thread once every call and job waiting now has run.
  void finish();

 private:
  // Throws DatabaseBusy when max_waiting calls wait already.
  void make_room();
  void serve();

  std::optional<boost::asio::any_io_executor> io_;  // empty: calls run inline
  std::size_t max_waiting_ = 0;
  std::mutex mutex_;  // guards jobs_, stopping_ and finishing_
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool finishing_ = false;
  std::thread thread_;
};

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> DatabaseWork::run(Work work) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<Work&>;
  if (!io_) co_return work();
  make_room();
  if constexpr (std::is_void_v<Result>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [this, &work](auto handler) {
          auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
          post([this, &work, waiting] {
            std::exception_ptr error;
            try {
              work();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(*io_, [waiting, error] { (*waiting)(error); });
          });
        },
        asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
        [this, &work](auto handler) {
          auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
          post([this, &work, waiting] {
            std::exception_ptr error;
            std::optional<Result> result;
            try {
              result.emplace(work());
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(*io_, [waiting, error, result = std::move(result)]() mutable {
              (*waiting)(error, result ? std::move(*result) : Result{});
            });
          });
        },
        asio::use_awaitable);
  }
}

}  // namespace service
