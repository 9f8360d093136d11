// Where an open object lies, as the guard judges it: a removed object has no location, and a
// name that merely looks like the system's mark of a removed one keeps its own.
#include "core/opened_location.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/unique_fd.hpp"
#include "support/temp_home.hpp"

namespace opened_location_test {

namespace fs = std::filesystem;

struct OpenedCase {
  const char* name;
  const char* entry;  // a file, or a folder when it ends with '/'
  bool removed;
};

void PrintTo(const OpenedCase& c, std::ostream* os) { *os << c.name; }

class OpenedLocation : public ::testing::TestWithParam<OpenedCase> {};

TEST_P(OpenedLocation, IsWhereTheObjectLiesWhileItExists) {
  const auto& c = GetParam();
  testing_support::TempHome temp;
  const std::string entry = c.entry;
  const bool folder = entry.ends_with('/');
  const fs::path path = fs::canonical(temp.path()) / fs::path(entry).parent_path() / fs::path(entry).filename();
  const fs::path object = folder ? path.parent_path() : path;
  if (folder)
    fs::create_directories(object);
  else
    std::ofstream(object) << "x";
  UniqueFd fd(::open(object.c_str(), kLookupOnly | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << object;
  if (c.removed) fs::remove(object);

  const auto location = opened_location(fd.get());
  if (c.removed) {
    EXPECT_FALSE(location.has_value()) << location.value_or("");
  } else {
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(*location, object);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenedLocation,
                         ::testing::Values(OpenedCase{"file", "notes.txt", false},
                                           OpenedCase{"removed_file", "notes.txt", true},
                                           OpenedCase{"removed_folder", "sub/", true},
                                           OpenedCase{"file_named_like_a_removed_one", "notes (deleted)", false},
                                           OpenedCase{"folder_named_like_a_removed_one", "sub (deleted)/", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace opened_location_test
