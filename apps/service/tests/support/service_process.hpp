#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace service_test {

// The real kavro-service in a process of its own on a free loopback port, its files in a
// temporary folder: for what only a process shows (signals, exit status, several instances on
// one database).
class ServiceProcess {
 public:
  // extra: more options, e.g. {"--database", "postgresql://..."}; without --database the
  // SQLite file lies in the temporary folder.
  explicit ServiceProcess(const std::vector<std::string>& extra = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The port from the banner; 0 when the service did not start.
  unsigned short port();
  // The admin token the service wrote at start, as "Bearer ..." for an authorization header.
  std::string admin_authorization();
  std::string log() const;
  // What the service printed on standard output (its banner).
  std::string output() const;

  void signal(int number) const;
  // Waits for the process to end and answers its wait status; -1 when it did not end within
  // a generous bound (then it is killed).
  int wait_exit();

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace service_test
