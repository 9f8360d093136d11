#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace service_test {

// A throw-away PostgreSQL cluster: initdb in a temporary folder, one server listening only on
// a Unix socket in that folder, removed with the object. initdb refuses to run as root, so as
// root the cluster belongs to the unprivileged user "nobody".
class TemporaryPostgres {
 public:
  // Why no cluster can be made here (no PostgreSQL binaries), or empty.
  static std::string unavailable();

  // Makes and starts the cluster; throws when it cannot.
  TemporaryPostgres();
  ~TemporaryPostgres();
  TemporaryPostgres(const TemporaryPostgres&) = delete;
  TemporaryPostgres& operator=(const TemporaryPostgres&) = delete;

  // A new, empty database and its libpq URI (postgresql:///NAME?host=FOLDER&user=...).
  std::string create_database(const std::string& name);
  // The server stopped (fast shutdown) and started again on the same data and socket; start()
  // returns once it accepts connections.
  void stop();
  void start();
  bool running() const { return pid_ > 0; }

 private:
  std::string connection(const std::string& database) const;
  std::filesystem::path folder_;
  std::filesystem::path bin_;
  pid_t pid_ = -1;
};

}  // namespace service_test
