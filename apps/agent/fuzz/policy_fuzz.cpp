// The policy file reader: any file content maps to settings without crashing, text that is not
// UTF-8 grants nothing, and the selection it names is judged without crashing.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/policy.hpp"
#include "core/utf8.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& policy_file() {
  static const fs::path file = [] {
    static std::string folder = (fs::temp_directory_path() / "kavro-policy-fuzz-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    });
    return fs::path(folder) / "access-policy.json";
  }();
  return file;
}

void write_private(const fs::path& file, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& file = policy_file();
  write_private(file, data, size);
  const auto settings = policy::AccessSettings::load(file);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Text that is not UTF-8, or starts with a byte-order mark, is no policy at all.
  const bool refused = settings.mode == policy::AccessMode::status_only && settings.allowedPaths.empty();
  if ((!utf8::is_valid(text) || text.starts_with("\xEF\xBB\xBF")) && !refused) std::abort();
  if (text.empty() && !refused) std::abort();

  // The selection is judged on the real file system; relative entries and paths never pass.
  if (settings.can_access_path("relative/path")) std::abort();
  for (const auto& entry : settings.allowedPaths) (void)settings.can_access_path(entry);
  return 0;
}
