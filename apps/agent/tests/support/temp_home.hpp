#pragma once

#include <filesystem>
#include <string_view>

namespace testing_support {

// A fresh directory under the system temporary folder, removed with everything in it.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative` (parents created) with the given mode.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content,
                              std::filesystem::perms mode = std::filesystem::perms(0600)) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
