#include "gateway/cluster.hpp"

#include "http/log.hpp"
#include "store/secrets.hpp"

#include <libpq-fe.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace service {

namespace asio = boost::asio;
using json = nlohmann::json;
using Kind = FsOutcome::Kind;

namespace {

// The database server's clock, in milliseconds: instances compare times they did not write.
constexpr const char* kNow = "(extract(epoch FROM clock_timestamp()) * 1000)::bigint";
// Live instances: a heartbeat within kStaleAfter.
const std::string kLive = std::string("heartbeat_at > ") + kNow + " - " +
                          std::to_string(std::chrono::milliseconds(Cluster::kStaleAfter).count());

// What this file writes (instances, holders, forwarded calls) lives for seconds and is rebuilt
// after a crash of the database server (stale instances are removed, channels record
// themselves again, a lost call ends by its time limit), so its commits do not wait for the
// server's disk: each would otherwise cost a WAL flush, several per forwarded call.
std::string without_commit_wait(const std::string& uri) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-c%20synchronous_commit%3Doff";
}

std::string notify_channel(const std::string& instance_id) {
  std::string name = "kavro_";
  for (char c : instance_id) {
    if (c != '-') name += c;
  }
  return name;
}

void notify(Database& db, const std::string& instance_id, const std::string& payload) {
  Statement(db, "SELECT pg_notify(?1, ?2)").bind(1, notify_channel(instance_id)).bind(2, payload).run();
}

// notify_channel in SQL, for an instance id the statement itself finds.
std::string channel_of(const std::string& column) { return "'kavro_' || replace(" + column + ", '-', '')"; }
// A notification carries less than 8,000 bytes: a request or answer longer than this is read
// from its row.
constexpr std::size_t kMaxPayload = 7900;

constexpr std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::answered:
      return "answered";
    case Kind::busy:
      return "busy";
    case Kind::offline:
      return "offline";
    case Kind::timed_out:
      return "timed_out";
    case Kind::disconnected:
      return "disconnected";
    case Kind::stopping:
      return "stopping";
  }
  return "offline";
}

Kind kind_named(std::string_view name) {
  for (const auto kind :
       {Kind::answered, Kind::busy, Kind::offline, Kind::timed_out, Kind::disconnected, Kind::stopping}) {
    if (kind_name(kind) == name) return kind;
  }
  return Kind::offline;
}

// Removes instances that stopped heartbeating, the channels they held and calls long past
// their deadline.
void remove_stale(Database& db) {
  db.exec("DELETE FROM channel_holders WHERE instance_id NOT IN (SELECT id FROM instances WHERE " + kLive + ")");
  db.exec("DELETE FROM instances WHERE NOT (" + kLive + ")");
  db.exec(std::string("DELETE FROM forwarded_calls WHERE deadline < ") + kNow + " - 60000");
}

}  // namespace

struct Cluster::Forwarded {
  explicit Forwarded(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::optional<FsOutcome> outcome;
};

Cluster::Cluster(asio::any_io_executor io, const std::string& location)
    : io_(std::move(io)),
      location_(location),
      instance_id_(secrets::new_uuid()),
      worker_db_(std::make_unique<Database>(without_commit_wait(location))),
      // Unbounded: a job left out would be a channel not recorded or a call never sent.
      work_(io_, std::numeric_limits<std::size_t>::max()) {
  remove_stale(*worker_db_);
  Statement(*worker_db_, std::string("INSERT INTO instances (id, heartbeat_at) VALUES (?1, ") + kNow + ")")
      .bind(1, instance_id_)
      .run();
  if (::pipe(wake_pipe_) != 0) throw std::runtime_error("cluster: cannot make a pipe");
  heartbeat_ = std::thread([this] { heartbeat(); });
  listener_ = std::thread([this] { listen(); });
  // Answers to this instance's calls are notified there: listen before taking any call.
  listening_.get_future().wait();
  log_line("instance " + instance_id_ + " registered");
}

Cluster::~Cluster() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  const char stop = 's';
  [[maybe_unused]] const auto written = ::write(wake_pipe_[1], &stop, 1);
  listener_.join();
  heartbeat_.join();
  // The answers to calls that ended as `stopping` are among the jobs still waiting.
  work_.finish();
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  // This instance's rows go, so no call is sent here any more. The I/O thread has stopped.
  try {
    Statement(*worker_db_, "DELETE FROM channel_holders WHERE instance_id = ?1").bind(1, instance_id_).run();
    Statement(*worker_db_, "DELETE FROM instances WHERE id = ?1").bind(1, instance_id_).run();
  } catch (const std::exception& e) {
    log_line(std::string("cluster: database: ") + e.what());
  }
}

void Cluster::serve(RunHere run_here, CloseHere close_here) {
  run_here_ = std::move(run_here);
  close_here_ = std::move(close_here);
}

void Cluster::post(Job job) {
  work_.post([this, job = std::move(job)] {
    try {
      job(*worker_db_);
    } catch (const std::exception& e) {
      log_line(std::string("cluster: database: ") + e.what());
    }
  });
}

void Cluster::heartbeat() {
  std::unique_ptr<Database> db;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, kHeartbeatInterval, [this] { return done_; })) return;
    }
    try {
      if (!db) db = std::make_unique<Database>(without_commit_wait(location_));
      Statement(*db, std::string("UPDATE instances SET heartbeat_at = ") + kNow + " WHERE id = ?1")
          .bind(1, instance_id_)
          .run();
      if (db->changes() == 0) {
        // Taken for gone (the database was away longer than kStaleAfter): present again.
        log_line("instance " + instance_id_ + " was taken for stopped; registering again");
        Statement(*db, std::string("INSERT INTO instances (id, heartbeat_at) VALUES (?1, ") + kNow + ")")
            .bind(1, instance_id_)
            .run();
      }
      remove_stale(*db);
    } catch (const std::exception& e) {
      log_line(std::string("cluster: heartbeat: ") + e.what());
    }
  }
}

void Cluster::listen() {
  const auto channel = notify_channel(instance_id_);
  bool announced = false;
  for (;;) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(without_commit_wait(location_).c_str()), &PQfinish);
    if (PQstatus(conn.get()) == CONNECTION_OK) {
      PGresult* listening = PQexec(conn.get(), ("LISTEN " + channel).c_str());
      const bool ok = PQresultStatus(listening) == PGRES_COMMAND_OK;
      PQclear(listening);
      if (!ok) log_line(std::string("cluster: LISTEN failed: ") + PQerrorMessage(conn.get()));
      // Notifications sent while this connection was down are lost: what they announced is
      // looked for in the rows once listening again, so no call waits for one that never comes.
      if (ok && announced) {
        post([this](Database& db) {
          try {
            catch_up(db);
          } catch (const std::exception&) {
            // This thread's own connection may be the broken one, opened again at the next try.
            catch_up(db);
          }
        });
      }
      if (!announced) listening_.set_value();
      announced = true;
      while (ok && PQstatus(conn.get()) == CONNECTION_OK) {
        pollfd fds[2] = {{PQsocket(conn.get()), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) return;
        if (!PQconsumeInput(conn.get())) break;
        while (PGnotify* note = PQnotifies(conn.get())) {
          std::string payload = note->extra;
          PQfreemem(note);
          notified(conn.get(), payload);
        }
      }
      log_line(std::string("cluster: notification connection lost: ") + PQerrorMessage(conn.get()));
    }
    if (!announced) listening_.set_value();
    announced = true;
    // Down or lost: try again in a second, or stop when asked.
    pollfd wake{wake_pipe_[0], POLLIN, 0};
    if (::poll(&wake, 1, 1000) > 0) return;
  }
}

void Cluster::notified(PGconn* conn, const std::string& payload) {
  std::istringstream words(payload);
  std::string word;
  std::string id;
  words >> word >> id;
  if (id.empty()) return;
  if (word == "request") {
    std::int64_t limit_ms = 0;
    std::string device_id;
    if (!(words >> limit_ms >> device_id) || words.get() != ' ') {
      // Named by id only: read from its row. Requests that come whole meanwhile wait behind it.
      reads_waiting_.fetch_add(1);
      post([this, id](Database& db) {
        try {
          take_request(db, id);
        } catch (...) {
          reads_waiting_.fetch_sub(1);
          throw;
        }
        reads_waiting_.fetch_sub(1);
      });
      return;
    }
    std::string text(std::istreambuf_iterator<char>(words), {});
    auto members = json::parse(text, nullptr, false);
    const std::chrono::milliseconds left(limit_ms);
    {
      std::lock_guard lock(mutex_);
      running_.insert(id);
    }
    auto run = [this, id, device_id = std::move(device_id), members = std::move(members), left]() mutable {
      asio::post(io_, [this, id, device_id = std::move(device_id), members = std::move(members), left]() mutable {
        run_request(id, std::move(device_id), std::move(members), left);
      });
    };
    if (reads_waiting_.load() == 0) {
      run();
    } else {
      post([run = std::move(run)](Database&) mutable { run(); });
    }
    // Marked taken while the device works on it, here on the listening connection so that the
    // database thread is free for the answer. Should this fail, running_ still keeps a
    // catch-up from running it again.
    const char* values[] = {id.c_str(), instance_id_.c_str()};
    PQclear(PQexecParams(conn,
                         "UPDATE forwarded_calls SET outcome = 'taken' WHERE id = $1 AND target = $2 AND "
                         "outcome IS NULL",
                         2, nullptr, values, nullptr, nullptr, 0));
  } else if (word == "answer") {
    std::string kind;
    if (!(words >> kind)) {
      post([this, id](Database& db) { take_answer(db, id); });
      return;
    }
    words.get();  // the space before the answer's text
    FsOutcome outcome{kind_named(kind), {}};
    outcome.text.assign(std::istreambuf_iterator<char>(words), {});
    if (!outcome.text.empty()) outcome.result = json::parse(outcome.text, nullptr, false);
    asio::post(io_, [this, id, outcome = std::move(outcome)]() mutable { complete(id, std::move(outcome)); });
    post([this, id](Database& db) {
      Statement(db, "DELETE FROM forwarded_calls WHERE id = ?1 AND caller = ?2")
          .bind(1, id)
          .bind(2, instance_id_)
          .run();
    });
  } else if (word == "close") {
    std::string device_id;
    words >> device_id;
    if (device_id.empty()) return;
    const auto channel = id == kavro::account_channel_name ? kavro::Channel::account : kavro::Channel::mcp;
    asio::post(io_, [this, device_id = std::move(device_id), channel] {
      if (close_here_) close_here_(device_id, channel);
    });
  }
}

void Cluster::held(const std::string& device_id, kavro::Channel channel) {
  post([this, device_id, channel](Database& db) {
    const std::string name(kavro::channel_name(channel));
    // The older channel, held by another instance, closes: the device keeps its newest one.
    Statement older(db,
                    "SELECT instance_id FROM channel_holders WHERE device_id = ?1 AND channel = ?2 AND "
                    "instance_id <> ?3");
    older.bind(1, device_id).bind(2, name).bind(3, instance_id_);
    const auto previous = older.step() ? std::optional<std::string>(older.text(0)) : std::nullopt;
    Statement(db, std::string("INSERT INTO channel_holders (device_id, channel, instance_id, opened_at) VALUES "
                              "(?1, ?2, ?3, ") +
                      kNow +
                      ") ON CONFLICT (device_id, channel) DO UPDATE SET instance_id = excluded.instance_id, "
                      "opened_at = excluded.opened_at")
        .bind(1, device_id)
        .bind(2, name)
        .bind(3, instance_id_)
        .run();
    if (previous) notify(db, *previous, "close " + name + " " + device_id);
  });
}

void Cluster::released(const std::string& device_id, kavro::Channel channel) {
  post([this, device_id, channel](Database& db) {
    // Only this instance's row: a newer channel elsewhere stays recorded.
    Statement(db, "DELETE FROM channel_holders WHERE device_id = ?1 AND channel = ?2 AND instance_id = ?3")
        .bind(1, device_id)
        .bind(2, std::string(kavro::channel_name(channel)))
        .bind(3, instance_id_)
        .run();
  });
}

asio::awaitable<FsOutcome> Cluster::forward(const std::string& device_id, json members,
                                            std::chrono::milliseconds time_limit) {
  if (stopping_) co_return FsOutcome{Kind::stopping, {}};
  const auto id = secrets::new_uuid();
  auto call = std::make_shared<Forwarded>(io_);
  call->timer.expires_after(time_limit);
  forwarded_[id] = call;
  post([this, id, device_id, text = members.dump(), limit = time_limit.count()](Database& db) {
    try {
      send_request(db, id, device_id, text, limit);
    } catch (const std::exception& e) {
      log_line(std::string("cluster: forwarding to device ") + device_id + ": " + e.what());
      asio::post(io_, [this, id] { complete(id, FsOutcome{Kind::offline, {}}); });
    }
  });
  co_await call->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  forwarded_.erase(id);
  if (call->outcome) co_return std::move(*call->outcome);
  if (stopping_) co_return FsOutcome{Kind::stopping, {}};
  // The caller's time is up: the answer, should it come, is not wanted.
  post([id](Database& db) { Statement(db, "DELETE FROM forwarded_calls WHERE id = ?1").bind(1, id).run(); });
  co_return FsOutcome{Kind::timed_out, {}};
}

void Cluster::send_request(Database& db, const std::string& id, const std::string& device_id, const std::string& text,
                           std::int64_t time_limit_ms) {
  // The request travels whole in the notification when it fits, so the holder need not read
  // its row (kept for a holder that was not listening); else the holder reads it.
  auto payload = "request " + id + " " + std::to_string(time_limit_ms) + " " + device_id + " " + text;
  if (payload.size() > kMaxPayload) payload = "request " + id;
  // One round trip: the holder looked up, the row written, the holder woken.
  Statement sent(db, std::string("WITH target AS (SELECT h.instance_id FROM channel_holders h JOIN instances i ON "
                                 "i.id = h.instance_id WHERE h.device_id = ?2 AND h.channel = 'mcp' AND "
                                 "h.instance_id <> ?3 AND i.") +
                         kLive +
                         "), written AS (INSERT INTO forwarded_calls (id, device_id, caller, target, request, "
                         "deadline) SELECT ?1, ?2, ?3, instance_id, ?4, " +
                         kNow + " + ?5 FROM target RETURNING target) SELECT pg_notify(" + channel_of("target") +
                         ", ?6) FROM written");
  sent.bind(1, id).bind(2, device_id).bind(3, instance_id_).bind(4, text).bind(5, time_limit_ms).bind(6, payload);
  if (!sent.step()) asio::post(io_, [this, id] { complete(id, FsOutcome{Kind::offline, {}}); });
}

void Cluster::complete(const std::string& id, FsOutcome outcome) {
  const auto found = forwarded_.find(id);
  if (found == forwarded_.end() || found->second->outcome) return;
  found->second->outcome = std::move(outcome);
  found->second->timer.cancel();
}

void Cluster::take_request(Database& db, const std::string& id) {
  Statement taken(db, std::string("UPDATE forwarded_calls SET outcome = 'taken' WHERE id = ?1 AND target = ?2 AND "
                                  "outcome IS NULL RETURNING device_id, request, deadline - ") +
                          kNow);
  taken.bind(1, id).bind(2, instance_id_);
  if (!taken.step()) return;
  auto device_id = taken.text(0);
  auto members = json::parse(taken.text(1), nullptr, false);
  const auto left = std::chrono::milliseconds(taken.integer(2));
  asio::post(io_, [this, id, device_id = std::move(device_id), members = std::move(members), left]() mutable {
    run_request(id, std::move(device_id), std::move(members), left);
  });
}

void Cluster::run_request(const std::string& id, std::string device_id, json members, std::chrono::milliseconds left) {
  asio::co_spawn(
      io_,
      [this, id, device_id = std::move(device_id), members = std::move(members),
       left]() mutable -> asio::awaitable<void> {
        FsOutcome outcome{Kind::timed_out, {}};
        if (stopping_) {
          outcome.kind = Kind::stopping;
        } else if (left.count() > 0 && run_here_) {
          outcome = co_await run_here_(device_id, std::move(members), left);
        }
        post([this, id, kind = outcome.kind, text = std::move(outcome.text)](Database& db) {
          {
            std::lock_guard lock(mutex_);
            running_.erase(id);
          }
          // The answer travels whole in the notification when it fits; the row keeps it for a
          // caller that was not listening.
          auto payload = "answer " + id + " " + std::string(kind_name(kind)) + " " + text;
          if (payload.size() > kMaxPayload) payload = "answer " + id;
          // Gone when the caller stopped waiting: then no one is woken.
          Statement(db, std::string("WITH answered AS (UPDATE forwarded_calls SET outcome = ?2, answer = ?3 WHERE id "
                                    "= ?1 RETURNING caller) SELECT pg_notify(") +
                            channel_of("caller") + ", ?4) FROM answered")
              .bind(1, id)
              .bind(2, std::string(kind_name(kind)))
              .bind(3, text)
              .bind(4, payload)
              .run();
        });
      },
      asio::detached);
}

void Cluster::take_answer(Database& db, const std::string& id) {
  Statement answer(db, "DELETE FROM forwarded_calls WHERE id = ?1 AND caller = ?2 RETURNING outcome, answer");
  answer.bind(1, id).bind(2, instance_id_);
  if (!answer.step()) return;
  FsOutcome outcome{kind_named(answer.text(0)), {}};
  outcome.text = answer.optional_text(1).value_or("");
  if (!outcome.text.empty()) outcome.result = json::parse(outcome.text, nullptr, false);
  asio::post(io_, [this, id, outcome = std::move(outcome)]() mutable { complete(id, std::move(outcome)); });
}

void Cluster::catch_up(Database& db) {
  const auto ids = [&](const std::string& sql) {
    Statement rows(db, sql);
    rows.bind(1, instance_id_);
    std::vector<std::string> found;
    while (rows.step()) found.push_back(rows.text(0));
    return found;
  };
  auto requests = ids("SELECT id FROM forwarded_calls WHERE target = ?1 AND outcome IS NULL");
  {
    std::lock_guard lock(mutex_);
    std::erase_if(requests, [this](const std::string& id) { return running_.contains(id); });
  }
  const auto answers =
      ids("SELECT id FROM forwarded_calls WHERE caller = ?1 AND outcome IS NOT NULL AND outcome <> 'taken'");
  if (!requests.empty() || !answers.empty()) {
    log_line("cluster: listening again; " + std::to_string(requests.size()) + " requests and " +
             std::to_string(answers.size()) + " answers were waiting");
  }
  // Each is taken once, whether here or by a notification that came after all.
  for (const auto& id : requests) take_request(db, id);
  for (const auto& id : answers) take_answer(db, id);
}

asio::awaitable<OnlineChannels> Cluster::online_elsewhere() {
  co_return co_await work_.run([this] {
    OnlineChannels online;
    try {
      Statement held(*worker_db_,
                     "SELECT h.device_id, h.channel FROM channel_holders h JOIN instances i ON i.id = h.instance_id "
                     "WHERE h.instance_id <> ?1 AND i." +
                         kLive);
      held.bind(1, instance_id_);
      while (held.step()) {
        (held.text(1) == kavro::account_channel_name ? online.account : online.mcp).insert(held.text(0));
      }
    } catch (const std::exception& e) {
      // The database away: what this instance holds is all it can tell.
      log_line(std::string("cluster: database: ") + e.what());
    }
    return online;
  });
}

void Cluster::go_away() {
  stopping_ = true;
  for (auto& [id, call] : forwarded_) {
    if (!call->outcome) call->timer.cancel();
  }
}

}  // namespace service
