/*
 * Exercises the read, listing and stat operations against real files built in a temporary home.
 * Each test makes regular files, folders, symlinks or FIFOs, calls an operation under the
 * unconfined policy, and checks either the JSON value returned or the text of the message it fails
 * with. read_text is driven by a table of ReadCase rows. The listing tests pin the 200-entry cap
 * and its place before sorting, the byte-order sort, and that list_dir_text writes exactly the
 * value's text. stat_path is checked against lstat, so links are described rather than followed.
 */
#include "operations/read_list.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <variant>

#include "core/messages.hpp"
#include "support/outcome_text.hpp"
#include "support/temp_home.hpp"

namespace read_list_test {

namespace fs = std::filesystem;
namespace messages = operations::messages;
using nlohmann::json;
using operations::Message;
using operations::Outcome;

using testing_support::describe;

// Returns the JSON an outcome carries, or a static null JSON when it holds a message, so a
// comparison shows a readable mismatch instead of std::get throwing bad_variant_access.
const json& data(const Outcome& outcome) {
  static const json none;
  const auto* value = std::get_if<json>(&outcome);
  return value ? *value : none;
}

using testing_support::message;

// ---------------------------------------------------------------------------------------------
// read_text

struct ReadCase {
  const char* name;
  std::string content;  // written as "target"; ignored by the kinds below that make no file
  // Selects what the test builds at "target"; missing builds nothing, so read_text meets an absent
  // path.
  enum Kind { file, directory, dangling_link, link_to_file, missing, fifo } kind;
  std::optional<Message> expected;  // nothing: the content comes back
};

// Google Test uses this overload to print a row by its name in failure output rather than dumping
// its fields and content bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadText : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadText, ReturnsTextOrTheMessage) {
  const auto& c = GetParam();
  testing_support::TempHome home;
  const fs::path target = home.path() / "target";
  // Each kind leaves at most one object at target, so every row calls read_text on the same path.
  switch (c.kind) {
    case ReadCase::file:
      home.write("target", c.content);
      break;
    case ReadCase::directory:
      fs::create_directory(target);
      break;
    case ReadCase::dangling_link:
      fs::create_symlink(home.path() / "gone", target);
      break;
    case ReadCase::link_to_file:
      // The link points at the absolute path write returns, and the expected content is the real
      // file's, so the row shows read_text follows a link to a regular file.
      fs::create_symlink(home.write("real.txt", c.content), target);
      break;
    case ReadCase::missing:
      break;
    case ReadCase::fifo:
      // Asserting mkfifo's result stops the row before read_text runs on a path that was never
      // created.
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      break;
  }

  // Rows with an expected message compare only its text; the rest expect a value holding the path
  // exactly as passed plus the content byte for byte.
  const auto result = operations::read_text(target, operations::unconfined());
  if (c.expected) {
    EXPECT_EQ(message(result), c.expected->text) << describe(result);
  } else {
    ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
    // For link_to_file the reported path is target, the link itself, not real.txt.
    EXPECT_EQ(data(result), (json{{"path", target.string()}, {"content", c.content}}));
  }
}

// 65536 bytes is accepted and 65537 gives file_exceeds_text_limit, so exactly 64 KiB is inside the
// limit. Leading bytes are returned as they are, not stripped. A directory and a FIFO share
// not_regular_file, while a dangling link and a missing path share file_missing_or_denied.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadText,
    ::testing::Values(ReadCase{"empty_file", "", ReadCase::file, std::nullopt},
                      ReadCase{"small_text", "hello\nworld\n", ReadCase::file, std::nullopt},
                      ReadCase{"byte_order_mark_kept", "\xEF\xBB\xBFtext", ReadCase::file, std::nullopt},
                      ReadCase{"exactly_64_kib", std::string(65536, 'x'), ReadCase::file, std::nullopt},
                      ReadCase{"one_byte_over", std::string(65537, 'x'), ReadCase::file,
                               messages::file_exceeds_text_limit},
                      ReadCase{"latin1", "caf\xE9 cr\xE8me", ReadCase::file, messages::only_utf8},
                      ReadCase{"directory", "", ReadCase::directory, messages::not_regular_file},
                      ReadCase{"fifo", "", ReadCase::fifo, messages::not_regular_file},
                      ReadCase{"dangling_link", "", ReadCase::dangling_link, messages::file_missing_or_denied},
                      ReadCase{"missing", "", ReadCase::missing, messages::file_missing_or_denied},
                      ReadCase{"link_to_text_file", "through the link", ReadCase::link_to_file, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadTextPermissions, UnopenableFileIsCannotOpen) {
  // Permission bits do not stop root from opening the file, so the message could not occur under
  // effective uid 0.
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  testing_support::TempHome home;
  // The file exists but has no permissions, which must give cannot_open_file rather than the
  // missing-or-denied message.
  const auto file = home.write("secret.txt", "x", fs::perms::none);
  EXPECT_EQ(message(operations::read_text(file, operations::unconfined())), messages::cannot_open_file.text);
}

TEST(ReadTextPath, NonUtf8PathIsSentWithReplacement) {
  testing_support::TempHome home;
  // The name holds a byte that is not valid UTF-8; the read still succeeds and the reported path
  // has that byte replaced while the rest stays unchanged.
  const auto file = home.write("caf\xE9.txt", "ok");
  const auto result = operations::read_text(file, operations::unconfined());
  ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
  EXPECT_EQ(data(result)["path"], (home.path() / "caf\xEF\xBF\xBD.txt").string());
}

// ---------------------------------------------------------------------------------------------
// list_dir

TEST(ListDir, EntriesCarryTheirOwnTypeAndSize) {
  testing_support::TempHome home;
  const fs::path dir = home.path() / "d";
  home.write("d/file.txt", "12345");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "sub", dir / "link-to-dir");
  fs::create_symlink(home.path() / "gone", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  const auto result = operations::list_dir(dir, operations::unconfined());
  ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
  const json& listed = data(result);
  EXPECT_EQ(listed["path"], dir.string());
  // The cap is reported in every listing, even when the folder holds far fewer entries.
  EXPECT_EQ(listed["limit"], 200);

  // Sizes for the folder and the link come from lstat so the test does not hard-code
  // file-system-dependent values.
  struct stat sub {
  }, link{};
  ASSERT_EQ(::lstat((dir / "sub").c_str(), &sub), 0);
  ASSERT_EQ(::lstat((dir / "link-to-dir").c_str(), &link), 0);
  // Sorted by name; links are typed symlink whether they reach a folder or nothing, a dangling
  // link's size is the length of its target path string, and the FIFO is "other" with size 0.
  const json expected = json::array({
      {{"name", "dangling"}, {"type", "symlink"}, {"size", (home.path() / "gone").string().size()}},
      {{"name", "file.txt"}, {"type", "file"}, {"size", 5}},
      {{"name", "link-to-dir"}, {"type", "symlink"}, {"size", link.st_size}},
      {{"name", "pipe"}, {"type", "other"}, {"size", 0}},
      {{"name", "sub"}, {"type", "directory"}, {"size", sub.st_size}},
  });
  EXPECT_EQ(listed["entries"], expected) << listed.dump();
}

// The listing the agent sends is written as text: the same bytes as the JSON value's text, for
// names that need escaping or repair, links, folders and a path that needs escaping too.
TEST(ListDir, TextIsTheValuesText) {
  testing_support::TempHome home;
  // The folder name has a space and quotes, so the "path" field needs escaping as well as the
  // names.
  const fs::path dir = home.path() / "d \"q\"";
  // Names cover a quote, a backslash, a tab, a newline, an invalid byte and valid multibyte UTF-8.
  for (const char* name : {"plain.txt", "quote\"back\\slash", "tab\tline\nfeed", "bad-\xFF-utf8", "\xC3\xA9t\xC3\xA9"})
    home.write(fs::path("d \"q\"") / name, "abc");
  fs::create_directory(dir / "sub");
  // A relative target that does not exist, so this entry is a dangling link.
  fs::create_symlink("nowhere", dir / "dangling");

  const auto text = operations::list_dir_text(dir, operations::unconfined());
  const auto* written = std::get_if<operations::JsonText>(&text);
  ASSERT_NE(written, nullptr) << describe(text);
  const auto value = operations::list_dir(dir, operations::unconfined());
  ASSERT_TRUE(std::holds_alternative<json>(value)) << describe(value);
  // The written text must equal the serialized value byte for byte, including escapes and repaired
  // names.
  EXPECT_EQ(written->text, json_text(data(value)));
  // Seven entries: the five files, the sub folder and the dangling link.
  EXPECT_EQ(data(value)["entries"].size(), 7u);
  // On failure the text variant carries the same message as list_dir.
  EXPECT_EQ(message(operations::list_dir_text(home.path() / "missing", operations::unconfined())),
            messages::could_not_open_directory.text);
}

TEST(ListDir, SortsByNameBytes) {
  testing_support::TempHome home;
  for (const char* name : {"B", "a", "A", "ab", "\xC3\xA9", "Z"}) home.write(fs::path("d") / name, "");
  const auto result = operations::list_dir(home.path() / "d", operations::unconfined());
  ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
  std::vector<std::string> names;
  for (const auto& entry : data(result)["entries"]) names.push_back(entry["name"]);
  // Plain byte order: uppercase ASCII sorts before lowercase, "a" before "ab", and the multibyte
  // name last because its lead byte is above 0x7F.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "Z", "a", "ab", "\xC3\xA9"}));
}

struct LimitCase {
  const char* name;
  // How many empty files the case creates.
  int entries;
  // How many entries the listing must hold.
  std::size_t listed;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ListLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ListLimit, KeepsTheFirstTwoHundredEnumerated) {
  const auto& c = GetParam();
  testing_support::TempHome home;
  const fs::path dir = home.path() / "d";
  fs::create_directory(dir);
  for (int i = 0; i < c.entries; ++i) home.write(dir / ("f" + std::to_string(i)), "");

  const auto result = operations::list_dir(dir, operations::unconfined());
  ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
  const auto& entries = data(result)["entries"];
  EXPECT_EQ(entries.size(), c.listed);

  // The cut happens in enumeration order, before sorting: compare with the first names the
  // directory itself gives.
  std::vector<std::string> enumerated;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Takes the first listed names the iterator yields, assuming an unchanged folder enumerates in
    // the same order for the iterator and for list_dir.
    if (enumerated.size() == c.listed) break;
    enumerated.push_back(entry.path().filename().string());
  }
  // Sorted so the comparison matches list_dir's name order.
  std::sort(enumerated.begin(), enumerated.end());
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry["name"]);
  EXPECT_EQ(names, enumerated);
}

// 200 and 201 bracket the cap, 250 lies well past it, and an empty folder gives an empty array
// rather than a message.
INSTANTIATE_TEST_SUITE_P(Cases, ListLimit,
                         ::testing::Values(LimitCase{"at_the_limit", 200, 200}, LimitCase{"one_past", 201, 200},
                                           LimitCase{"well_past", 250, 200}, LimitCase{"empty", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListDir, FollowsALinkToAFolder) {
  testing_support::TempHome home;
  home.write("real/x", "");
  fs::create_symlink(home.path() / "real", home.path() / "link");
  const auto result = operations::list_dir(home.path() / "link", operations::unconfined());
  ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
  EXPECT_EQ(data(result)["entries"].size(), 1u);
  // The path is reported as the link that was asked for, not the folder it resolves to.
  EXPECT_EQ(data(result)["path"], (home.path() / "link").string());
}

TEST(ListDir, RefusesWhatIsNotAFolder) {
  testing_support::TempHome home;
  const auto file = home.write("plain.txt", "x");
  // A regular file gets the same message as a missing path.
  EXPECT_EQ(message(operations::list_dir(file, operations::unconfined())), messages::could_not_open_directory.text);
  EXPECT_EQ(message(operations::list_dir(home.path() / "missing", operations::unconfined())),
            messages::could_not_open_directory.text);
}

TEST(ListDir, NonUtf8NameIsSentWithReplacement) {
  testing_support::TempHome home;
  home.write("d/bad\xFFname", "");
  const auto result = operations::list_dir(home.path() / "d", operations::unconfined());
  ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
  // The folder holds one file, so entry 0 is that file.
  EXPECT_EQ(data(result)["entries"][0]["name"], "bad\xEF\xBF\xBDname");
}

// ---------------------------------------------------------------------------------------------
// stat

TEST(StatPath, DescribesThePathItself) {
  testing_support::TempHome home;
  const auto file = home.write("f.txt", "1234");
  fs::create_directory(home.path() / "dir");
  fs::create_symlink(home.path() / "gone", home.path() / "dangling");
  fs::create_symlink(home.path() / "dir", home.path() / "dir-link");
  ASSERT_EQ(::mkfifo((home.path() / "pipe").c_str(), 0600), 0);

  // Expected flags for the path itself: dir-link is a symlink and not a directory, and the FIFO is
  // none of the three.
  struct Expect {
    const char* name;
    bool directory, file, symlink;
  };
  for (const Expect& e :
       {Expect{"f.txt", false, true, false}, Expect{"dir", true, false, false}, Expect{"dangling", false, false, true},
        Expect{"dir-link", false, false, true}, Expect{"pipe", false, false, false}}) {
    const fs::path path = home.path() / e.name;
    const auto result = operations::stat_path(path, operations::unconfined());
    ASSERT_TRUE(std::holds_alternative<json>(result)) << e.name << ": " << describe(result);
    // bytes is compared with lstat's st_size, which for a link is the link's own size.
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(data(result), (json{{"path", path.string()},
                                  {"directory", e.directory},
                                  {"file", e.file},
                                  {"symlink", e.symlink},
                                  {"bytes", info.st_size}}))
        << e.name;
  }
  // A missing path yields path_not_accessible instead of a value.
  EXPECT_EQ(message(operations::stat_path(home.path() / "missing", operations::unconfined())),
            messages::path_not_accessible.text);
}

}  // namespace read_list_test
