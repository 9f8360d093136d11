#include "gateway/stall_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace asio = boost::asio;

namespace {

// A failure guard only: each wait ends as soon as the thing it waits for has happened.
constexpr auto kGenerous = std::chrono::seconds(60);

// An event loop run by one thread, as the agent runs it.
struct OneThreadLoop {
  asio::io_context context{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread runner{[this] { context.run(); }};

  ~OneThreadLoop() {
    work.reset();
    context.stop();
    runner.join();
  }
};

}  // namespace

// Work that blocks the loop's thread (a read on a stalled file system) does not hold back the
// rest of the loop: another handler runs while it still blocks.
TEST(StallWatch, BlockingWorkDoesNotHoldBackTheLoop) {
  OneThreadLoop loop;
  auto& watch = asio::use_service<StallWatch>(loop.context);
  std::promise<void> release;
  std::promise<void> blocking;
  std::promise<void> other_ran;
  asio::post(loop.context, [&] {
    const StallWatch::Scope scope(watch);
    blocking.set_value();
    release.get_future().wait();
  });
  blocking.get_future().wait();
  asio::post(loop.context, [&] { other_ran.set_value(); });

  const bool ran = other_ran.get_future().wait_for(kGenerous) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(ran) << "a handler waited for the blocking work to end";
}

// Without blocking work every handler runs on the loop's own thread: the standby thread stays
// parked, so a request costs no wake-up of another thread.
TEST(StallWatch, WithoutBlockingWorkOneThreadRunsEverything) {
  OneThreadLoop loop;
  asio::use_service<StallWatch>(loop.context);
  std::set<std::thread::id> threads;  // touched by the handlers only, which run one at a time here
  std::promise<void> done;
  constexpr int kHandlers = 200;
  for (int i = 0; i < kHandlers; ++i) {
    asio::post(loop.context, [&, i] {
      threads.insert(std::this_thread::get_id());
      if (i == kHandlers - 1) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(threads, std::set<std::thread::id>{loop.runner.get_id()});
}
