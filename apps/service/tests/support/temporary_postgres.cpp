/*
 * Creates a disposable PostgreSQL cluster for tests. binaries() finds initdb and postgres. The
 * constructor makes a short folder under /tmp, hands it to kUnprivileged when running as root,
 * runs initdb there and calls start(). run() forks each program, wrapping it in setpriv under
 * root, and appends its output to a log that error messages quote. start() launches the server
 * with only a Unix socket in the folder and waits until libpq connects; stop() then start() reuse
 * the same data and socket. create_database() issues CREATE DATABASE over that socket and answers
 * a URI for it.
 */
#include "support/temporary_postgres.hpp"

#include "support/service_fixture.hpp"

#include <libpq-fe.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace service_test {

namespace {

constexpr uid_t kUnprivileged = 65534;  // nobody
constexpr const char* kUser = "kavro";

// The folder of initdb and postgres: on PATH, else Debian's versioned folder, newest first.
std::filesystem::path binaries() {
  // PATH is split on ':'; the condition start <= size lets the final segment run, and empty
  // segments are skipped.
  if (const char* path = std::getenv("PATH")) {
    std::string paths = path;
    for (std::size_t start = 0; start <= paths.size();) {
      const auto end = std::min(paths.find(':', start), paths.size());
      const std::filesystem::path folder = paths.substr(start, end - start);
      if (!folder.empty() && ::access((folder / "initdb").c_str(), X_OK) == 0 &&
          ::access((folder / "postgres").c_str(), X_OK) == 0) {
        // canonical follows symlinks, so the answer is the folder of the real postgres binary, not
        // the PATH entry that links to it.
        return std::filesystem::canonical(folder / "postgres").parent_path();
      }
      start = end + 1;
    }
  }
  std::filesystem::path best;
  std::error_code ec;
  // The error_code overload makes a missing /usr/lib/postgresql yield no entries; among bin
  // folders holding initdb the greatest path in comparison order wins, and finding none leaves
  // best empty.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = entry.path() / "bin";
    if (::access((bin / "initdb").c_str(), X_OK) == 0 && bin > best) best = bin;
  }
  return best;
}

// Runs a program (as "nobody" when we are root); answers its exit status, or the postgres
// server's pid when `wait` is false.
pid_t run(const std::vector<std::string>& command, const std::filesystem::path& log, bool wait) {
  std::vector<std::string> args;
  // initdb refuses root, so as root the program runs through setpriv with user and group
  // kUnprivileged and no supplementary groups.
  if (::geteuid() == 0) {
    args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUnprivileged), "--regid=" + std::to_string(kUnprivileged),
            "--clear-groups", "--"};
  }
  args.insert(args.end(), command.begin(), command.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Both streams append to the same log, so a program's output and errors collect in one file
    // that read_log later quotes.
    if (!std::freopen(log.c_str(), "a", stdout) || !std::freopen(log.c_str(), "a", stderr)) _exit(126);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  if (!wait) return pid;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status, so it is reported as 128, which callers treat
  // like any nonzero failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string read_log(const std::filesystem::path& log) {
  std::FILE* file = std::fopen(log.c_str(), "r");
  if (!file) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace

// An empty answer means neither obstacle was found and the constructor can proceed.
std::string TemporaryPostgres::unavailable() {
  if (binaries().empty()) return "no PostgreSQL server binaries (initdb, postgres); scripts/setup installs them";
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) return "running as root without setpriv";
  return {};
}

TemporaryPostgres::TemporaryPostgres() : bin_(binaries()) {
  if (bin_.empty()) throw std::runtime_error(unavailable());
  // Short: the socket's path must fit in sun_path.
  std::string pattern = "/tmp/kavro-pg-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // The unprivileged user must own the folder, since initdb, the server and its socket all write
  // inside it.
  if (::geteuid() == 0 && ::chown(folder_.c_str(), kUnprivileged, kUnprivileged) != 0) {
    throw std::runtime_error("cannot give " + folder_.string() + " to the unprivileged user");
  }
  const auto log = folder_ / "initdb.log";
  // Trust authentication lets any local connection log in as kUser without a password, which
  // connection() and create_database() rely on; --no-sync skips flushing since the data is
  // discarded.
  if (run({(bin_ / "initdb").string(), "-D", (folder_ / "data").string(), "-U", kUser, "--auth=trust",
           "--encoding=UTF8", "--no-sync", "--no-instructions"},
          log, true) != 0) {
    throw std::runtime_error("initdb failed:\n" + read_log(log));
  }
  start();
}

TemporaryPostgres::~TemporaryPostgres() {
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);  // immediate shutdown: the data is thrown away anyway
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// A host that is a folder path makes libpq connect over the Unix socket in that folder rather than
// over TCP.
std::string TemporaryPostgres::connection(const std::string& database) const {
  return "host=" + folder_.string() + " user=" + kUser + " dbname=" + database;
}

void TemporaryPostgres::start() {
  // Calling start() on a running server does nothing.
  if (pid_ > 0) return;
  // Only the Unix socket in our folder; no TCP listener. fsync off: the data is thrown away.
  pid_ = run({(bin_ / "postgres").string(), "-D", (folder_ / "data").string(), "-k", folder_.string(), "-c",
              "listen_addresses=", "-c", "fsync=off", "-c", "max_connections=200"},
             folder_ / "postgres.log", false);
  // Ready once a connection succeeds; a server that exits ends the wait.
  bool ready = false;
  eventually([&] {
    // Reaping a server that exited ends the wait with ready still false.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
    PGconn* conn = PQconnectdb(connection("postgres").c_str());
    ready = PQstatus(conn) == CONNECTION_OK;
    PQfinish(conn);
    return ready;
  });
  // Reached both when the server exited and when eventually gave up; the server is stopped, pid_
  // reset and its log attached to the exception.
  if (!ready) {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("postgres did not start:\n" + read_log(folder_ / "postgres.log"));
  }
}

void TemporaryPostgres::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);  // fast shutdown: open sessions are ended
  ::waitpid(pid_, nullptr, 0);
  // pid_ -1 marks the server stopped, so a later start() launches it again on the same data.
  pid_ = -1;
}

std::string TemporaryPostgres::create_database(const std::string& name) {
  PGconn* conn = PQconnectdb(connection("postgres").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string error = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot connect to the temporary cluster: " + error);
  }
  // PQescapeIdentifier double-quotes the name, so names with capitals or spaces are created as
  // given; its buffer must be released with PQfreemem.
  char* quoted = PQescapeIdentifier(conn, name.c_str(), name.size());
  PGresult* result = PQexec(conn, ("CREATE DATABASE " + std::string(quoted)).c_str());
  PQfreemem(quoted);
  const bool created = PQresultStatus(result) == PGRES_COMMAND_OK;
  // The error text is copied before PQfinish frees the connection it belongs to.
  const std::string error = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  if (!created) throw std::runtime_error("CREATE DATABASE " + name + ": " + error);
  // The socket folder percent-encoded as the URI's host parameter.
  std::string host;
  for (const char c : folder_.string()) host += c == '/' ? std::string("%2F") : std::string(1, c);
  return "postgresql:///" + name + "?host=" + host + "&user=" + kUser;
}

}  // namespace service_test
