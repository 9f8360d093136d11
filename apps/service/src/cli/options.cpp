/*
 * Turns the command line into Options. A leading "token" hands the rest to parse_token_command;
 * otherwise each "--config FILE" is first replaced in place by the words its file holds, and the
 * resulting list is read left to right, so a later flag overwrites an earlier one. Numeric values
 * pass through parse_number with a per-flag range. Errors go into options.error, and parsing stops
 * at the first error. Defaults that depend on other flags (the database path, the admin token
 * file) are filled in only after every flag has been read.
 */
#include "cli/options.hpp"

#include "store/database.hpp"
#include "cli/options_file.hpp"

#include <charconv>
#include <cstdlib>
#include <vector>

namespace service {
namespace {

// from_chars takes no leading '+' and no whitespace, and the whole text must be consumed: "8788x"
// fails because end stops before 'x', and "70000" with max 65535 fails the range check. On any
// failure out keeps its old value.
bool parse_number(const std::string& text, long min, long max, long& out) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace

// XDG_DATA_HOME counts only when it is an absolute path, as the XDG rules require. With HOME unset
// or empty the path becomes ./.local/share/kavro-service, relative to the working directory.
std::filesystem::path default_data_directory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "kavro-service";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local" / "share" / "kavro-service";
}

// The --help text. The flags and ranges it lists must stay in step with the ones parse_options
// accepts.
std::string usage() {
  return R"(Usage: kavro-service [options]

The local Kavro service: the agent gateway (/agent/ws, /beta/agent/ws), the device pairing
API (/api/desktop/pair/...) and the account pages (/account/) on one listener.

Options:
  --listen ADDRESS      IP address to listen on (default 127.0.0.1). Addresses outside
                        loopback need --tls-cert and --tls-key, or --insecure-listen, and
                        --public-origin.
  --port PORT           TCP port (default 8788; 0 picks a free one).
  --database FILE|URI   SQLite database (default $XDG_DATA_HOME/kavro-service/kavro.db,
                        else ~/.local/share/kavro-service/kavro.db; created on first start),
                        or a PostgreSQL database that several instances share, as a libpq
                        URI: postgresql://USER@HOST/DBNAME (see docs/service.md).
  --email ADDRESS       e-mail address of the local account (default owner@localhost).
  --tls-cert FILE       PEM certificate chain; serves https:// and wss://.
  --tls-key FILE        PEM private key for --tls-cert.
  --insecure-listen     allow plain HTTP on an address outside loopback.
  --admin-token-file FILE
                        where the local admin token is written, mode 0600 (default
                        admin-token next to the database file; with PostgreSQL in the
                        default folder of the database file).
  --fs-timeout SECONDS  how long an operation request waits for the device (default 30).
  --testing-client-metadata-ca FILE
                        tests only: fetch OAuth client metadata documents from loopback
                        addresses too, trusting the certificate authority in FILE.
  --public-origin URL   the origin users and MCP clients reach, e.g. https://kavro.example.org
                        behind a reverse proxy; used in every address the service hands out.
                        Without it, a loopback listener hands out the name a client used:
                        its own address or localhost.
  --allowed-origin URL  a browser origin that may call /mcp beside the service's own
                        (repeatable).
  --trusted-proxy ADDRESS
                        a reverse proxy's IP address (repeatable): on connections from it,
                        the last address in X-Forwarded-For is the peer that per-peer limits
                        count and the log names. Never from any other address.
  --max-unauthenticated-per-peer N
                        connections one address (an IPv6 /64) may hold before any of them
                        has authenticated (default 64); more are closed at once.
  --config FILE         read flags from KAVRO_SERVICE_OPTIONS in FILE, an environment file
                        such as the packaged /etc/kavro-service/kavro-service.conf; flags
                        after it win.
  --help                show this text.
  --version             show the version.

At start the service prints a one-time sign-in address for the account pages.

       kavro-service signin-link [--listen ADDRESS] [--port PORT] [--database FILE] ...

Prints a fresh one-time sign-in address from the running service that uses the same database
(and the same --listen, --port and --tls-cert), on its --public-origin when it has one. For
the packaged service, as root:
  kavro-service signin-link --database /var/lib/kavro-service/kavro.db \
                            --config /etc/kavro-service/kavro-service.conf
kavro-service token create --name NAME --scope "files:read files:write shell"
                           [--expires-in-days N] [--database FILE]
  Makes an access token for MCP clients (the endpoint is /mcp) and prints it once. Works
  whether or not the service is running.
)";
}

namespace {

// argv[1] is "token". Every flag after "create" takes a value, except --help/-h, which stops
// parsing. requested is set before any check, so it is true even when an error is returned.
void parse_token_command(int argc, const char* const* argv, Options& options) {
  options.token.requested = true;
  // "token" alone, or any word other than "create" after it, gets the usage line as the error.
  if (argc < 3 || std::string(argv[2]) != "create") {
    options.error = "usage: kavro-service token create --name NAME --scope SCOPES [--expires-in-days N]";
    return;
  }
  bool scope_given = false;
  for (int i = 3; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      options.help = true;
      return;
    }
    // The value check comes before the flag name is matched, so a flag at the very end is reported
    // as needing a value even if it is not a known flag.
    if (i + 1 >= argc) {
      options.error = flag + " needs a value";
      return;
    }
    const std::string v = argv[++i];
    if (flag == "--name") {
      options.token.name = v;
    } else if (flag == "--scope") {
      options.token.scopes = v;
      scope_given = true;
    } else if (flag == "--database") {
      options.config.database = v;
    } else if (flag == "--expires-in-days") {
      long days = 0;
      // Expiry is limited to 1 through 3650 days; with no flag, expires_in_days stays empty.
      if (!parse_number(v, 1, 3650, days)) {
        options.error = "--expires-in-days needs a number from 1 to 3650";
        return;
      }
      options.token.expires_in_days = days;
    } else {
      options.error = "unknown option " + flag + " for token create (see --help)";
      return;
    }
  }
  // Only one missing-flag error is reported, --name first. scope_given records that --scope
  // appeared, so --scope "" still counts as given.
  if (options.token.name.empty())
    options.error = "token create needs --name";
  else if (!scope_given)
    options.error = "token create needs --scope, e.g. --scope \"files:read files:write shell\"";
  // The default database path is filled in even when an error was set above.
  if (options.config.database.empty()) options.config.database = default_data_directory() / "kavro.db";
}

}  // namespace

Options parse_options(int argc, const char* const* argv) {
  Options options;
  // "token" is recognised only as the first argument; anywhere else it is an unknown option.
  if (argc > 1 && std::string(argv[1]) == "token") {
    parse_token_command(argc, argv, options);
    return options;
  }
  // "--config FILE" stands for the flags the file holds, read where it appears: later flags win.
  std::vector<std::string> args;
  // The file's words are spliced in where --config stood. For example, "--port 1 --config f" where
  // f sets --port 2 ends with port 2. The inserted words are not scanned again, so a "--config"
  // inside a file reaches the second loop and is reported as an unknown option.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--config") {
      args.emplace_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) {
      options.error = "--config needs a value";
      return options;
    }
    auto file = read_options_file(argv[++i]);
    if (!file.error.empty()) {
      options.error = "--config: " + file.error;
      return options;
    }
    args.insert(args.end(), file.words.begin(), file.words.end());
  }
  // value() advances i past the value and takes the next word whatever it is. So "--email --port"
  // sets the email to "--port", and the word is not read as a flag.
  const auto count = args.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string flag = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= count) {
        options.error = flag + " needs a value";
        return std::nullopt;
      }
      return args[++i];
    };
    // --help and --version do not stop the loop. main checks them before options.error, so they
    // still win over a later error.
    if (flag == "--help" || flag == "-h") {
      options.help = true;
    } else if (flag == "--version") {
      options.version = true;
    } else if (flag == "--insecure-listen") {
      options.config.insecure_listen = true;
    } else if (flag == "--listen" || flag == "--port" || flag == "--database" || flag == "--email" ||
               flag == "--tls-cert" || flag == "--tls-key" || flag == "--admin-token-file" || flag == "--fs-timeout" ||
               flag == "--public-origin" || flag == "--allowed-origin" || flag == "--testing-client-metadata-ca" ||
               flag == "--trusted-proxy" || flag == "--max-unauthenticated-per-peer") {
      const auto v = value();
      // value() has already written the error.
      if (!v) return options;
      // The branches below are independent ifs over one flag, and number is shared only by the
      // three that parse numbers.
      long number = 0;
      if (flag == "--listen") options.config.address = *v;
      if (flag == "--database") options.config.database = *v;
      if (flag == "--email") options.config.email = *v;
      if (flag == "--tls-cert") options.config.tls_certificate = *v;
      if (flag == "--tls-key") options.config.tls_key = *v;
      if (flag == "--admin-token-file") options.admin_token_file = *v;
      if (flag == "--testing-client-metadata-ca") options.config.testing_client_metadata_ca = *v;
      if (flag == "--public-origin") options.config.public_origin = *v;
      if (flag == "--allowed-origin") options.config.allowed_origins.push_back(*v);
      if (flag == "--trusted-proxy") options.config.trusted_proxies.push_back(*v);
      if (flag == "--max-unauthenticated-per-peer") {
        // The limit is at least 1; zero is rejected.
        if (!parse_number(*v, 1, 1000000, number)) {
          options.error = "--max-unauthenticated-per-peer needs a number from 1 to 1000000";
          return options;
        }
        options.config.limits.max_unauthenticated_per_peer = static_cast<std::size_t>(number);
      }
      if (flag == "--port") {
        // 0 is accepted, and Config treats it as a request for a free port.
        if (!parse_number(*v, 0, 65535, number)) {
          options.error = "--port needs a number from 0 to 65535";
          return options;
        }
        options.config.port = static_cast<unsigned short>(number);
      }
      if (flag == "--fs-timeout") {
        // The value is given in seconds and stored in a milliseconds field: "--fs-timeout 45"
        // becomes 45000 ms.
        if (!parse_number(*v, 1, 3600, number)) {
          options.error = "--fs-timeout needs a number of seconds from 1 to 3600";
          return options;
        }
        options.config.fs_timeout = std::chrono::seconds(number);
      }
    } else {
      options.error = "unknown option " + flag + " (see --help)";
      return options;
    }
  }
  // Checked after the loop so that an explicit --email "" is caught, because the default is
  // non-empty.
  if (options.config.email.empty()) options.error = "--email must not be empty";
  if (options.config.database.empty()) options.config.database = default_data_directory() / "kavro.db";
  if (options.admin_token_file.empty()) {
    // A PostgreSQL URI names no folder, so the token file goes to the default data directory. A
    // SQLite path puts it beside the database: "--database /var/lib/x/kavro.db" gives
    // /var/lib/x/admin-token. A bare "kavro.db" has an empty parent, which gives "admin-token" in
    // the working directory.
    options.admin_token_file = Database::names_postgres(options.config.database.string())
                                   ? default_data_directory() / "admin-token"
                                   : options.config.database.parent_path() / "admin-token";
  }
  return options;
}

}  // namespace service
