#include "store/clock.hpp"
#include "store/database.hpp"
#include "http/log.hpp"
#include "cli/options.hpp"
#include "cli/server.hpp"
#include "cli/signin_link.hpp"
#include "cli/token_command.hpp"

#include <boost/asio/signal_set.hpp>
#include <kavro/version.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>

namespace {

// Writes the admin token to a private file, replacing any earlier one atomically.
bool write_private_file(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  const auto temporary = file.string() + ".tmp";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written && ::rename(temporary.c_str(), file.c_str()) == 0;
}

// Every device holds two sockets; the usual soft limit of 1024 would cap the service at a few
// hundred devices although the hard limit allows far more.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // "kavro-service signin-link [options]": the rest of the line is read like the service's own.
  const bool signin_link = argc > 1 && std::string_view(argv[1]) == "signin-link";
  const auto options = signin_link ? service::parse_options(argc - 1, argv + 1) : service::parse_options(argc, argv);
  if (options.help) {
    std::cout << service::usage();
    return 0;
  }
  if (options.version) {
    std::cout << "kavro-service " << kavro::version << "\n";
    return 0;
  }
  if (!options.error.empty()) {
    std::cerr << "kavro-service: " << options.error << "\n";
    return 2;
  }
  if (signin_link) {
    try {
      std::cout << service::request_signin_link(options) << "\n";
      return 0;
    } catch (const std::exception& error) {
      std::cerr << "kavro-service signin-link: " << error.what() << "\n";
      return 1;
    }
  }
  if (options.token.requested) return service::run_token_command(options, std::cout, std::cerr);
  try {
    raise_open_file_limit();
    service::SystemClock clock;
    service::Service server(options.config, clock);
    if (!write_private_file(options.admin_token_file, server.admin_token())) {
      std::cerr << "kavro-service: cannot write the admin token to " << options.admin_token_file << "\n";
      return 1;
    }
    // The first SIGTERM or SIGINT stops in order; a second one stops at once.
    boost::asio::signal_set signals(server.io(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
      if (error) return;
      server.shut_down();
      signals.async_wait([&](const boost::system::error_code& again, int) {
        if (!again) server.stop();
      });
    });
    std::cout << "Kavro service listening on " << server.origin() << " for " << options.config.email << "\n"
              << "Database: " << service::Database::describe(options.config.database.string()) << "\n"
              << "Admin token file: " << options.admin_token_file.string() << "\n"
              << "Sign in to the account pages (one-time address): " << server.signin_url() << "\n"
              << std::flush;
    service::log_line("started on " + server.origin());
    server.run();
    service::log_line("stopped");
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "kavro-service: " << error.what() << "\n";
    return 1;
  }
}
