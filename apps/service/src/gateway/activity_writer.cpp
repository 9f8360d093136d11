#include "gateway/activity_writer.hpp"

#include "http/log.hpp"

#include <libpq-fe.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <vector>

namespace service {

namespace asio = boost::asio;

ActivityWriter::ActivityWriter(std::unique_ptr<Store> store)
    : store_(std::move(store)), thread_([this] { run(); }) {}

ActivityWriter::~ActivityWriter() {
  {
    std::lock_guard lock(waiting_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  try {
    write_waiting();
  } catch (const std::exception& error) {
    log_line(std::string("activity not stored at shutdown: ") + error.what());
  }
}

void ActivityWriter::add_tool_call(ToolCall call, Written written) {
  Written dropped;
  bool was_empty = false;
  {
    std::lock_guard lock(waiting_mutex_);
    was_empty = calls_.empty();
    if (calls_.size() >= kMaxWaitingCalls) {
      dropped = std::move(calls_.front().written);
      calls_.pop_front();
      ++dropped_;
    }
    calls_.push_back(Waiting{std::move(call), std::move(written)});
  }
  if (dropped) dropped(false);
  // A writer busy with a transaction takes this one along with the next.
  if (was_empty) wake_.notify_one();
}

asio::awaitable<bool> ActivityWriter::record(ToolCall call) {
  // The coroutine's own completion handler, handed back to its executor once the transaction
  // ended: no timer to arm and cancel for every call.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](auto handler, ToolCall call) {
        const auto executor = asio::get_associated_executor(handler);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        add_tool_call(std::move(call), [held, executor](bool stored) {
          asio::post(executor, [held, stored] { std::move(*held)(stored); });
        });
      },
      asio::use_awaitable, std::move(call));
}

void ActivityWriter::seen(const std::string& device_id, SeenChannel channel, std::int64_t time) {
  bool was_empty = false;
  {
    std::lock_guard lock(waiting_mutex_);
    was_empty = calls_.empty() && seen_.empty();
    seen_[{device_id, channel}] = time;
  }
  if (was_empty) wake_.notify_one();
}

void ActivityWriter::flush() { write_waiting(); }

void ActivityWriter::run() {
  std::unique_lock lock(waiting_mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !calls_.empty() || !seen_.empty(); });
    if (stopping_) return;
    // Last-seen times are not awaited: they wait up to a second for a tool call, or for more of
    // their kind, so that heartbeats cost one transaction a second rather than one each.
    if (calls_.empty() && wake_.wait_for(lock, kBatchInterval, [&] { return stopping_ || !calls_.empty(); }) &&
        stopping_) {
      return;
    }
    lock.unlock();
    try {
      write_waiting();
    } catch (const std::exception& error) {
      log_line(std::string("activity not stored: ") + error.what());
    }
    lock.lock();
  }
}

void ActivityWriter::write_waiting() {
  std::lock_guard writing(writing_mutex_);
  std::vector<ToolCall> calls;
  std::vector<Written> written;
  std::vector<SeenTime> seen;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(waiting_mutex_);
    calls.reserve(calls_.size());
    for (auto& waiting : calls_) {
      calls.push_back(std::move(waiting.call));
      if (waiting.written) written.push_back(std::move(waiting.written));
    }
    calls_.clear();
    seen.reserve(seen_.size());
    for (auto& [key, time] : seen_) seen.push_back(SeenTime{key.first, key.second, time});
    seen_.clear();
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    log_line("activity: " + std::to_string(dropped) + " tool-call records dropped; the database fell behind");
  }
  if (calls.empty() && seen.empty()) return;
  try {
    auto& db = store_->database();
    // As on SQLite (WAL, synchronous=NORMAL), the commit does not wait for the disk: once it
    // returns the records are the server's, and the loss of an instance, killed or not, loses
    // none. Only a crash of the database server itself may lose the last fraction of a second
    // of records. Set once for each server session: a connection opened again forgets it.
    if (db.backend() == Database::Backend::postgres && PQstatus(db.postgres()) == CONNECTION_OK &&
        PQbackendPID(db.postgres()) != commit_wait_off_for_) {
      db.exec("SET synchronous_commit TO off");
      commit_wait_off_for_ = PQbackendPID(db.postgres());
    }
    store_->activity().record_activity(calls, seen);
  } catch (...) {
    for (auto& done : written) done(false);
    throw;
  }
  for (auto& done : written) done(true);
}

}  // namespace service
