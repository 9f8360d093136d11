/*
 * Creates a uniquely named directory with mkdtemp and lets tests write files under it with a
 * chosen mode. On destruction it gives the owner full rights on every directory, then removes the
 * whole tree. Errors are ignored there, so the destructor does not throw.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>
#include <fstream>
#include <stdexcept>

namespace testing_support {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-home-XXXXXX").string();
  // mkdtemp replaces the X's in place within pattern's buffer, so pattern then holds the created
  // path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempHome::~TempHome() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; open them up so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinks are skipped so permission changes never follow a link out of the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempHome::write(const std::filesystem::path& relative, std::string_view content,
                                      std::filesystem::perms mode) const {
  const auto target = path_ / relative;
  // Missing parents are created with default permissions; only the file itself gets mode.
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  // The mode is applied after the content is written, so a mode without write bits such as 0400
  // still leaves the content in the file.
  std::filesystem::permissions(target, mode);
  return target;
}

}  // namespace testing_support
