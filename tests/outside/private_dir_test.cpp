// A directory of a run's own: made private, removed with everything in it, and found again by
// the next run through its note when the run that made it was killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "harness/test_files.h"
#include "outside_tools/private_dir.h"
#include "outside_tools/sys_error.h"

namespace {

namespace fs = std::filesystem;

// TMPDIR pointed at a scratch directory for the length of a test.
class PrivateDir : public testing::Test {
 protected:
  // The old value is copied because setenv may invalidate the pointer from getenv. The slash added
  // to TMPDIR is deliberate: the first test expects a path with a single slash, so make() has to
  // cope with a trailing one.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) saved_ = old;
    ::setenv("TMPDIR", (parent.path() + "/").c_str(), 1);
  }
  // A variable that was unset is unset again, not left empty. This runs after the test's own
  // objects are gone but before the scratch directories below are destroyed.
  void TearDown() override {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // Both directories are made with the fixture object, before SetUp() changes TMPDIR.
  harness::temp_dir parent{"private_dir_parent"};
  harness::temp_dir run{"private_dir_run"};  // stands for /run
  // Built from run, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::string note = run / "prog.dir";
  // Empty means that TMPDIR was not set at all, which differs from being set to "".
  std::optional<std::string> saved_;
};

TEST_F(PrivateDir, IsMadeOursUnderTmpdirAndNamedInItsNote) {
  auto dir = outside::private_dir::make("prog", note);
  // The whole path has to match: the parent, one slash, the given name, a dot and six letters or
  // digits.
  EXPECT_THAT(dir.path(), testing::MatchesRegex(parent.path() + "/prog\\.[A-Za-z0-9]{6}"));
  struct stat st;
  ASSERT_EQ(::lstat(dir.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 also rules out set-id and sticky bits, not just access by others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(harness::slurp(note), dir.path() + "\n");
  EXPECT_EQ(dir.file("perf.data"), dir.path() + "/perf.data");
}

// An empty, relative or unset TMPDIR counts as none. A relative one would otherwise make the place
// depend on the directory the run was started in.
TEST_F(PrivateDir, TmpdirThatIsNoAbsolutePathFallsBackToTmp) {
  for (const char* value : {"", "relative/dir"}) {
    ::setenv("TMPDIR", value, 1);
    EXPECT_EQ(outside::private_dir::temp_parent(), "/tmp") << "'" << value << "'";
  }
  ::unsetenv("TMPDIR");
  EXPECT_EQ(outside::private_dir::temp_parent(), "/tmp");
}

// The directory is filled with a file, nested directories and two links leading out of it. One of
// them points at the parent, which holds both victim and the directory itself, so a removal that
// followed links would take victim along.
TEST_F(PrivateDir, GoesWithEverythingInItButNeverWhatItsLinksPointAt) {
  const std::string victim = parent / "victim";
  std::ofstream(victim) << "precious";
  std::string path;
  {
    auto dir = outside::private_dir::make("prog", note);
    path = dir.path();
    std::ofstream(dir.file("perf.data")) << "trace";
    fs::create_directories(dir.file("sub/deeper"));
    std::ofstream(dir.file("sub/deeper/f")) << "x";
    fs::create_symlink(victim, dir.file("link"));
    fs::create_directory_symlink(parent.path(), dir.file("dirlink"));
  }
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_EQ(harness::slurp(victim), "precious");
  EXPECT_TRUE(fs::exists(parent / "victim")) << "a link to a directory is not followed";
}

TEST_F(PrivateDir, ExplicitRemovalIsFinalAndAFailedMakeLeavesNothing) {
  auto dir = outside::private_dir::make("prog", note);
  std::string path = dir.path();
  // Removal takes the note along with the directory, so a later run finds nothing to act on.
  dir.remove();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(note));
  // Someone else's directory at the old name afterwards is not ours to remove.
  fs::create_directory(path);
  // The object must know that its directory is gone. If it removed by path again, it would delete
  // the new directory that now has the same name.
  dir.remove();
  EXPECT_TRUE(fs::exists(path));

  // A note that cannot be written: the directory made for it is gone again.
  EXPECT_THROW(outside::private_dir::make("prog", run / "missing/prog.dir"), outside::sys_error);
  EXPECT_EQ(std::distance(fs::directory_iterator(parent.path()), fs::directory_iterator()), 1) << "only the one above";
  // A parent that does not exist.
  ::setenv("TMPDIR", (parent / "missing").c_str(), 1);
  // An absolute TMPDIR that does not exist is an error, not a reason to fall back to /tmp.
  EXPECT_THROW(outside::private_dir::make("prog", note), outside::sys_error);
}

// A directory is removed only if the note gives its absolute path, its name fits the pattern
// make() uses, and it is a real directory with mode 0700. Most cases break just one of these
// conditions, so each is tested alone.
TEST_F(PrivateDir, TheNextRunRemovesOnlyADirectoryItsNoteNamesAndThatIsStillOurs) {
  struct Case {
    const char* name;
    // Lays the lost run's leftovers; returns the directory that must be gone, or "" for none.
    std::function<std::string(const std::string& parent, const std::string& note)> lay;
    bool kept;  // the directory the note names is still there afterwards
  } cases[] = {
      {"a directory left by a killed run, with its recording",
       [](const std::string& p, const std::string& n) {
         // Everything here fits, and the file inside shows that a directory with content is
         // removed as well.
         std::string path = p + "/prog.aB3x9Z";
         fs::create_directory(path);
         ::chmod(path.c_str(), 0700);
         std::ofstream(path + "/perf.data") << "large";
         std::ofstream(n) << path << "\n";
         return path;
       },
       false},
      {"a directory of another mode",
       [](const std::string& p, const std::string& n) {
         std::string path = p + "/prog.abc123";
         fs::create_directory(path);
         ::chmod(path.c_str(), 0755);
         std::ofstream(n) << path << "\n";
         return path;
       },
       true},
      {"a name of another pattern",
       [](const std::string& p, const std::string& n) {
         std::string path = p + "/other.abc123";
         fs::create_directory(path);
         ::chmod(path.c_str(), 0700);
         std::ofstream(n) << path << "\n";
         return path;
       },
       true},
      {"a link to a directory of ours",
       [](const std::string& p, const std::string& n) {
         // The link has the right name and its target the right mode. The target is returned
         // because that is what must survive; what becomes of the link is not checked.
         std::string target = p + "/target";
         fs::create_directory(target);
         ::chmod(target.c_str(), 0700);
         std::string path = p + "/prog.abc123";
         fs::create_directory_symlink(target, path);
         std::ofstream(n) << path << "\n";
         return target;
       },
       true},
      {"a relative path",
       [](const std::string& p, const std::string& n) {
         // The directory would qualify under its full path; only the relative form in the note
         // rules it out.
         std::string path = p + "/prog.abc123";
         fs::create_directory(path);
         ::chmod(path.c_str(), 0700);
         std::ofstream(n) << "prog.abc123\n";
         return path;
       },
       true},
      {"a note cut short",
       [](const std::string&, const std::string& n) {
         // The note ends in the middle of the name, with three of the six characters and no
         // newline, as if the run had died while writing it.
         std::ofstream(n) << "/tmp/prog.abc";
         return std::string();
       },
       false},
  };
  for (const auto& c : cases) {
    // A new parent for each case lets several of them use the name prog.abc123 without meeting
    // each other's leftovers. The note's path is shared, which works because each call must remove
    // it.
    harness::temp_dir p{"private_dir_lost"};
    ::setenv("TMPDIR", p.path().c_str(), 1);
    std::string dir = c.lay(p.path(), note);
    auto removed = outside::private_dir::remove_left_by_lost_run(note, "prog");
    EXPECT_FALSE(fs::exists(note)) << c.name << ": the note goes either way";
    if (dir.empty()) {
      EXPECT_EQ(removed, std::nullopt) << c.name;
      continue;
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(dir)), c.kept) << c.name;
    EXPECT_EQ(removed.has_value(), !c.kept) << c.name;
    // When nothing was removed this compares dir with itself; it matters only when a path came
    // back, which must be the one removed.
    EXPECT_EQ(removed.value_or(dir), dir) << c.name;
  }
  // No note: nothing to do.
  EXPECT_EQ(outside::private_dir::remove_left_by_lost_run(note, "prog"), std::nullopt);
}

}  // namespace
