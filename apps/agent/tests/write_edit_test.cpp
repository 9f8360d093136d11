/*
 * Exercises the file-changing operations directly with operations::unconfined(): the temporary
 * name, write_atomic, apply_edit, make_directory, delete_path and move_path. Each test that
 * touches the disk makes its own TempHome. Successes are checked by their JSON result and the
 * files left behind. Failures are checked by their message and by the folder staying exactly as it
 * was, using names_in, contents and mode_of for the snapshots. The 64 KiB limit is probed one byte
 * either side, and links, dangling links and folders serve as targets to show which operations act
 * on them and which refuse.
 */
#include "operations/write_edit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/messages.hpp"
#include "support/outcome_text.hpp"
#include "support/temp_home.hpp"

namespace write_edit_test {

namespace fs = std::filesystem;
namespace messages = operations::messages;
using nlohmann::json;
using operations::Message;
using operations::Outcome;

using testing_support::describe;

using testing_support::message;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, because
// nothing is streamed out of the unopened buffer.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// lstat reports the link itself rather than what it points to. The 07777 returned on failure
// matches no mode any test expects, so a missing file fails the check.
unsigned mode_of(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

// Everything in a folder, so a test can tell that a failure left nothing behind.
std::vector<std::string> names_in(const fs::path& dir) {
  // Sorting makes the comparison independent of the order in which the directory is listed.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The same name write_atomic uses in this process, as the occupied cases show, so a test can take
// it beforehand or check that it is gone afterwards.
fs::path temporary_for(const fs::path& target) { return operations::temporary_path(target, ::getpid()); }

// ---------------------------------------------------------------------------------------------
// The temporary name

TEST(TemporaryPath, ReplacesTheLastExtension) {
  struct Case {
    const char* target;
    const char* expected;
  };
  // The last extension is replaced, a name without one just gets the suffix, and a leading-dot
  // name such as .bashrc counts as having none. A trailing separator is ignored, so "/d/a.b/"
  // gives "/d/a.kavro-tmp-4711".
  for (const Case& c : {Case{"/d/notes.txt", "/d/notes.kavro-tmp-4711"}, Case{"/d/notes", "/d/notes.kavro-tmp-4711"},
                        Case{"/d/archive.tar.gz", "/d/archive.tar.kavro-tmp-4711"},
                        Case{"/d/.bashrc", "/d/.bashrc.kavro-tmp-4711"}, Case{"/d/a.b/", "/d/a.kavro-tmp-4711"}})
    EXPECT_EQ(operations::temporary_path(c.target, 4711), fs::path(c.expected)) << c.target;
}

// ---------------------------------------------------------------------------------------------
// write_atomic

struct WriteCase {
  const char* name;
  // Prepares the home and returns the path to write.
  fs::path (*prepare)(const testing_support::TempHome&);
  std::string content;
  // Empty means the write must succeed; otherwise it is the message the write must fail with.
  std::optional<Message> expected;
};

// Lets gtest print a case by its name instead of its contents, which would be 64 KiB long for the
// size cases.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteAtomic : public ::testing::TestWithParam<WriteCase> {};

fs::path new_file(const testing_support::TempHome& h) { return h.path() / "d/notes.txt"; }
// Mode 0644 lets a success show that the replaced file comes out 0600 rather than keeping its old
// mode.
fs::path existing_644(const testing_support::TempHome& h) { return h.write("d/notes.txt", "old", fs::perms(0644)); }
// A link to a valid file is still refused, and the real file must keep "old".
fs::path link_to_file(const testing_support::TempHome& h) {
  h.write("d/real.txt", "old");
  fs::create_symlink(h.path() / "d/real.txt", h.path() / "d/notes.txt");
  return h.path() / "d/notes.txt";
}
fs::path dangling_link(const testing_support::TempHome& h) {
  fs::create_symlink(h.path() / "d/gone.txt", h.path() / "d/notes.txt");
  return h.path() / "d/notes.txt";
}
fs::path directory(const testing_support::TempHome& h) {
  fs::create_directory(h.path() / "d/notes.txt");
  return h.path() / "d/notes.txt";
}
fs::path missing_parent(const testing_support::TempHome& h) { return h.path() / "d/none/notes.txt"; }
// The would-be parent is a regular file, which gives the same message as a missing parent.
fs::path parent_is_file(const testing_support::TempHome& h) { return h.write("d/plain", "p") / "notes.txt"; }
// "/" has no parent at all, which gives a message of its own, distinct from a parent that does not
// exist.
fs::path root(const testing_support::TempHome&) { return "/"; }
// A regular file already sits at the exact temporary name, so the write must refuse rather than
// overwrite it.
fs::path occupied_by_file(const testing_support::TempHome& h) {
  h.write("d/notes.txt", "old");
  h.write(temporary_for(h.path() / "d/notes.txt").lexically_relative(h.path()), "someone else's");
  return h.path() / "d/notes.txt";
}
// A dangling link at the temporary name gives cannot_create_temporary rather than
// temporary_path_occupied, and nothing may be created through the link.
fs::path occupied_by_dangling_link(const testing_support::TempHome& h) {
  h.write("d/notes.txt", "old");
  fs::create_symlink(h.path() / "d/gone", temporary_for(h.path() / "d/notes.txt"));
  return h.path() / "d/notes.txt";
}
fs::path trailing_separator(const testing_support::TempHome& h) {
  // Everything up to the rename succeeds; the rename onto "name/" fails.
  return h.path() / "d/notes.txt/";
}

// 65536 bytes succeed and 65537 fail, so the content limit is 64 KiB inclusive.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteAtomic,
    ::testing::Values(
        WriteCase{"new_file", new_file, "hello\n", std::nullopt},
        WriteCase{"empty_content", existing_644, "", std::nullopt},
        WriteCase{"replaces_existing", existing_644, "new text", std::nullopt},
        WriteCase{"exactly_64_kib", new_file, std::string(65536, 'x'), std::nullopt},
        WriteCase{"one_byte_over", existing_644, std::string(65537, 'x'), messages::content_exceeds_limit},
        WriteCase{"link_to_file", link_to_file, "new", messages::target_not_regular_file},
        WriteCase{"dangling_link", dangling_link, "new", messages::target_not_regular_file},
        WriteCase{"directory", directory, "new", messages::target_not_regular_file},
        WriteCase{"missing_parent", missing_parent, "new", messages::parent_directory_missing},
        WriteCase{"parent_is_file", parent_is_file, "new", messages::parent_directory_missing},
        WriteCase{"root_has_no_parent", root, "new", messages::missing_parent_directory},
        WriteCase{"temporary_occupied", occupied_by_file, "new", messages::temporary_path_occupied},
        WriteCase{"temporary_is_dangling_link", occupied_by_dangling_link, "new", messages::cannot_create_temporary},
        WriteCase{"rename_fails", trailing_separator, "new", messages::cannot_rename_temporary}),
    [](const auto& info) { return std::string(info.param.name); });

// Snapshots the names in d and the bytes of its regular files before the call. A failure must
// leave both identical. A success must leave the new content, mode 0600 and no temporary;
// symlink_status is used so that even a dangling link at that name would count.
TEST_P(WriteAtomic, ReplacesAtomicallyOrLeavesEverythingAsItWas) {
  const auto& c = GetParam();
  testing_support::TempHome home;
  fs::create_directory(home.path() / "d");
  const fs::path target = c.prepare(home);
  const std::vector<std::string> before = names_in(home.path() / "d");
  std::vector<std::pair<std::string, std::string>> contents_before;
  for (const auto& name : before)
    if (fs::is_regular_file(home.path() / "d" / name))
      contents_before.emplace_back(name, contents(home.path() / "d" / name));

  const auto result = operations::write_atomic(target, c.content, operations::unconfined());

  if (c.expected) {
    EXPECT_EQ(message(result), c.expected->text) << describe(result);
    // Nothing created, nothing removed, nothing changed (links and their targets included).
    EXPECT_EQ(names_in(home.path() / "d"), before);
    for (const auto& [name, text] : contents_before) EXPECT_EQ(contents(home.path() / "d" / name), text) << name;
  } else {
    ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
    EXPECT_EQ(std::get<json>(result), (json{{"path", target.string()}, {"bytesWritten", c.content.size()}}));
    EXPECT_EQ(contents(target), c.content);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_for(target))));
  }
}

TEST(WriteAtomicFailure, FailedWriteRemovesTheTemporaryFile) {
  testing_support::TempHome home;
  const auto target = home.write("notes.txt", "old");
  // A file-size limit makes the write fail part way; the signal it raises is ignored so the
  // write reports the error instead.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Ten bytes let the temporary be created but stop the 100-byte write part way through; the limit
  // and the handler are put back right after the call.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = operations::write_atomic(target, std::string(100, 'x'), operations::unconfined());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  // The original keeps its text and notes.txt is the only name left, so the partly written
  // temporary was removed.
  EXPECT_EQ(message(result), messages::cannot_write_file.text) << describe(result);
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"notes.txt"});
}

TEST(WriteAtomicFailure, UnwritableFolderCannotCreateTemporary) {
  // Root is not held back by permission bits, so the refusal could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  testing_support::TempHome home;
  const auto target = home.write("d/notes.txt", "old");
  // Mode 0500 keeps read and search but removes write, so no new entry can be made in d while the
  // existing file stays readable.
  fs::permissions(home.path() / "d", fs::perms(0500));
  EXPECT_EQ(message(operations::write_atomic(target, "new", operations::unconfined())),
            messages::cannot_create_temporary.text);
  EXPECT_EQ(contents(target), "old");
}

// ---------------------------------------------------------------------------------------------
// apply_edit

struct EditCase {
  const char* name;
  std::string before;
  std::string find;
  std::string replacement;
  std::optional<std::string> after;  // nothing: the message below, and the file unchanged
  // Read only when after is empty; the success cases leave it default.
  Message message;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class ApplyEdit : public ::testing::TestWithParam<EditCase> {};

// A success must rewrite the file with mode 0600 and report one replacement. A failure must leave
// both the bytes and the 0644 mode untouched. Either way notes.txt must be the only name, so no
// temporary stays behind.
TEST_P(ApplyEdit, ReplacesExactlyOneSpan) {
  const auto& c = GetParam();
  testing_support::TempHome home;
  const auto file = home.write("notes.txt", c.before, fs::perms(0644));
  const auto result = operations::apply_edit(file, c.find, c.replacement, operations::unconfined());
  if (c.after) {
    ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
    EXPECT_EQ(std::get<json>(result), (json{{"path", file.string()}, {"replacements", 1}}));
    EXPECT_EQ(contents(file), *c.after);
    EXPECT_EQ(mode_of(file), 0600u);
  } else {
    EXPECT_EQ(message(result), c.message.text) << describe(result);
    EXPECT_EQ(contents(file), c.before);
    EXPECT_EQ(mode_of(file), 0644u);
  }
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"notes.txt"});
}

// Matches are counted without overlap, from the left: in "aaa", "aa" matches once at 0, giving
// "Xa". The latin1 file is refused for its encoding even though "caf" matches. The split-character
// file is 65547 bytes and the 64 KiB boundary falls inside the two-byte character, yet the size
// message wins. 60006 bytes growing to 70000 fail on the result, while 65532 bytes growing to
// exactly 65536 are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyEdit,
    ::testing::Values(EditCase{"one_match", "hello world", "world", "there", "hello there", {}},
                      EditCase{"non_overlapping_count", "aaa", "aa", "X", "Xa", {}},
                      EditCase{"replace_with_nothing", "a-b", "-", "", "ab", {}},
                      EditCase{"multibyte", "caf\xC3\xA9!", "\xC3\xA9", "e", "cafe!", {}},
                      EditCase{"two_matches", "x and x", "x", "y", std::nullopt, messages::edit_needs_one_match},
                      EditCase{"no_match", "hello", "bye", "y", std::nullopt, messages::edit_needs_one_match},
                      EditCase{"empty_find", "hello", "", "y", std::nullopt, messages::find_text_empty},
                      EditCase{"latin1_file", "caf\xE9", "caf", "x", std::nullopt, messages::cannot_read_utf8_file},
                      EditCase{"file_over_64_kib", std::string(65537, 'a') + "z", "z", "y", std::nullopt,
                               messages::file_exceeds_limit},
                      // Refused by its size before a byte is read, whatever it holds.
                      EditCase{"large_file_with_bad_byte_at_the_end", std::string(70000, 'a') + "\xFF", "\xFF", "",
                               std::nullopt, messages::file_exceeds_limit},
                      EditCase{"large_file_split_character",
                               std::string(65535, 'a') + "\xC3\xA9" + std::string(10, 'b'), "b", "c", std::nullopt,
                               messages::file_exceeds_limit},
                      EditCase{"edited_text_outgrows_limit", std::string(60000, 'a') + "<here>", "<here>",
                               std::string(10000, 'b'), std::nullopt, messages::content_exceeds_limit},
                      EditCase{"at_the_limit_after_edit",
                               std::string(65530, 'a') + "<>",
                               "<>",
                               "123456",
                               std::string(65530, 'a') + "123456",
                               {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A link to a regular file is refused; the real file keeps its text and the link stays a link.
TEST(ApplyEditTargets, ReadsThroughALinkButNeverWritesThroughIt) {
  testing_support::TempHome home;
  const auto real = home.write("real.txt", "one two");
  fs::create_symlink(real, home.path() / "link.txt");
  EXPECT_EQ(message(operations::apply_edit(home.path() / "link.txt", "one", "1", operations::unconfined())),
            messages::target_not_regular_file.text);
  EXPECT_EQ(contents(real), "one two");
  EXPECT_TRUE(fs::is_symlink(home.path() / "link.txt"));
}

// A missing path and a folder both fail with the same message as a file that is not valid UTF-8.
TEST(ApplyEditTargets, MissingOrFolderCannotBeRead) {
  testing_support::TempHome home;
  fs::create_directory(home.path() / "dir");
  EXPECT_EQ(message(operations::apply_edit(home.path() / "missing.txt", "a", "b", operations::unconfined())),
            messages::cannot_read_utf8_file.text);
  EXPECT_EQ(message(operations::apply_edit(home.path() / "dir", "a", "b", operations::unconfined())),
            messages::cannot_read_utf8_file.text);
}

// ---------------------------------------------------------------------------------------------
// mkdir, delete, move

TEST(MakeDirectory, CreatesOneLevel) {
  testing_support::TempHome home;
  const fs::path dir = home.path() / "new";
  const auto result = operations::make_directory(dir, operations::unconfined());
  ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
  EXPECT_EQ(std::get<json>(result), (json{{"created", dir.string()}}));
  // The umask can only be read by setting it, so it is set to 0 and put straight back; with a
  // usual 022 the expected mode is 0755.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir), 0777u & ~mask);

  // An existing directory is an error, and missing intermediate levels are never made: a/b/c fails
  // and leaves no "a".
  EXPECT_EQ(message(operations::make_directory(dir, operations::unconfined())),
            messages::could_not_create_directory.text);
  EXPECT_EQ(message(operations::make_directory(home.path() / "a/b/c", operations::unconfined())),
            messages::could_not_create_directory.text);
  EXPECT_FALSE(fs::exists(home.path() / "a"));
}

TEST(DeletePath, RemovesOneThingNeverRecursively) {
  testing_support::TempHome home;
  const auto file = home.write("f.txt", "x");
  home.write("full/inner.txt", "keep");
  fs::create_directory(home.path() / "empty");
  home.write("target-dir/kept.txt", "kept");
  fs::create_symlink(home.path() / "target-dir", home.path() / "dir-link");
  fs::create_symlink(home.path() / "gone", home.path() / "dangling");

  struct Case {
    const char* name;
    std::optional<Message> expected;
  };
  // dir-link points at a non-empty folder, yet it is deleted like a file: only the link goes and
  // kept.txt stays. A dangling link can be deleted too, a non-empty folder is refused, and a
  // missing path cannot be inspected.
  for (const Case& c : {Case{"f.txt", std::nullopt}, Case{"empty", std::nullopt}, Case{"dir-link", std::nullopt},
                        Case{"dangling", std::nullopt}, Case{"full", messages::directory_must_be_empty},
                        Case{"missing", messages::cannot_inspect_path}}) {
    const fs::path path = home.path() / c.name;
    const auto result = operations::delete_path(path, operations::unconfined());
    if (c.expected) {
      EXPECT_EQ(message(result), c.expected->text) << c.name;
    } else {
      EXPECT_EQ(describe(result), describe(json{{"deleted", path.string()}, {"nonRecursive", true}})) << c.name;
      // symlink_status is used so that a leftover link, dangling or not, still counts as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name;
    }
  }
  EXPECT_EQ(contents(home.path() / "full/inner.txt"), "keep");
  EXPECT_EQ(contents(home.path() / "target-dir/kept.txt"), "kept");
}

TEST(MovePath, RenamesUnlessTheDestinationExists) {
  testing_support::TempHome home;
  const auto from = home.write("a.txt", "A");
  const auto taken = home.write("b.txt", "B");
  const fs::path dangling = home.path() / "dangling.txt";
  fs::create_symlink(home.path() / "gone", dangling);

  // An existing destination is refused, and both files keep their text.
  EXPECT_EQ(message(operations::move_path(from, taken, operations::unconfined())), messages::destination_exists.text);
  EXPECT_EQ(contents(from), "A");
  EXPECT_EQ(contents(taken), "B");

  // A dangling link at the destination does not count as existing: the move replaces it, leaving a
  // regular file that holds "A".
  const auto moved = operations::move_path(from, dangling, operations::unconfined());
  EXPECT_EQ(describe(moved), describe(json{{"from", from.string()}, {"to", dangling.string()}}));
  EXPECT_FALSE(fs::is_symlink(dangling));
  EXPECT_EQ(contents(dangling), "A");

  // A missing source gives could_not_move_path.
  EXPECT_EQ(message(operations::move_path(home.path() / "missing", home.path() / "c.txt", operations::unconfined())),
            messages::could_not_move_path.text);
}

}  // namespace write_edit_test
