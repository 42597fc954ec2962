// The record of a kernel setting's original value that a run keeps beside its lock: read back
// as written, restored once by the next run, and never trusted when it is not exactly what a
// run writes.
#include "outside_tools/restore_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/host_root_dir.h"
#include "harness/test_files.h"
#include "outside_tools/sys_error.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Puts record files below a private host root and runs write, read and recover on them. write
// stores the value with the writer's pid, read tells a proper record from a refused file and gives
// the reason, and recover passes a good value to a callback, removes the file and returns the line
// for the user. The callbacks here only collect values or throw, so no kernel setting is changed.
// The paths are the ones a run uses; the test's own looks at the disk go through file(), which
// puts the root in front.
const std::string record_path = "/run/kavel_test.state";
const std::string setting = "/proc/sys/kernel/nmi_watchdog";

// Makes a new object for each call, so what a read sees after a write can have come only through
// the file.
outside::restore_record watchdog_record() { return {record_path, setting, "the NMI watchdog"}; }

// The exact text of a record, built here independently of the class. The pid is a string so that a
// test can also make records with unusable ones.
std::string record_text(const std::string& pid, const std::string& of, const std::string& value) {
  return "kavel restore record\npid " + pid + "\nsetting " + of + "\nvalue " + value + "\n";
}

class RestoreRecord : public testing::Test {
 protected:
  std::string file() const { return root.path() + record_path; }
  // symlink_status counts a link as left even when its target is gone.
  bool left() const { return fs::exists(fs::symlink_status(file())); }
  // The record's file as a run would find it: root's, not writable by others, whatever the
  // umask of the test.
  void lay(const std::string& text) const {
    root.file(record_path, text);
    ::chmod(file().c_str(), 0644);
  }

  harness::host_root_dir root;
};

TEST_F(RestoreRecord, WrittenValueIsReadBackWithTheWritersPidAndOnlyOwnerAccess) {
  for (const char* value : {"1", "0"}) {
    SCOPED_TRACE(value);
    lay("");  // makes /run; the record replaces whatever stands there
    watchdog_record().write(value);

    auto f = watchdog_record().read();
    EXPECT_EQ(f.what, outside::restore_record::finding::kind::record) << f.reason;
    EXPECT_EQ(f.pid, ::getpid());
    EXPECT_EQ(f.value, value);
    EXPECT_EQ(harness::slurp(file()), record_text(std::to_string(::getpid()), setting, value));
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // lay() gave the file mode 0644, so 0600 shows that write does not keep the mode of what it
    // replaces.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root.path() + "/run")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"kavel_test.state"}) << "no temporary name left";
  }
}

TEST_F(RestoreRecord, OnlyTheSettingsOwnValuesAreWritten) {
  // Makes /run, so that a refusal comes from the value and not from a missing directory.
  root.file("/run/other", "");
  // "1\n" and " 1" show that a value is neither trimmed nor parsed leniently: only the exact
  // strings count.
  for (const char* value : {"2", "", "1\n", " 1", "on"}) {
    EXPECT_THROW(watchdog_record().write(value), std::invalid_argument) << "'" << value << "'";
    EXPECT_FALSE(left()) << "'" << value << "'";
  }
}

TEST_F(RestoreRecord, AWriteThatFailsNamesTheRecordAndLeavesNothing) {
  // No /run below the host root.
  try {
    watchdog_record().write("1");
    ADD_FAILURE() << "no failure";
  } catch (const outside::sys_error& e) {
    EXPECT_EQ(e.code(), ENOENT);
    // The quote directly before record_path rules out the host root's prefix: the message names
    // the path as a run knows it.
    EXPECT_THAT(e.what(), testing::EndsWith(": '" + record_path + "'"));
  }
  // write does not create the directory it lacks.
  EXPECT_FALSE(fs::exists(root.path() + "/run"));
}

TEST_F(RestoreRecord, ALeftoverTemporaryNameIsReplacedNotWrittenThrough) {
  // A writer killed between creating its temporary file and renaming it left the name; a link
  // standing there must not lead the next write into another file.
  const std::string precious = root.path() + "/precious";
  harness::write_file(precious, "keep\n");
  root.file("/run/other", "");
  // The temporary name is the record's path with ".new" added. Opening it without care for links
  // would truncate precious.
  fs::create_symlink(precious, file() + ".new");
  watchdog_record().write("1");
  EXPECT_EQ(harness::slurp(precious), "keep\n");
  EXPECT_EQ(watchdog_record().read().value, "1");
  EXPECT_FALSE(fs::exists(fs::symlink_status(file() + ".new")));
}

TEST_F(RestoreRecord, RecoverRestoresOnceNamesTheLostRunAndRemovesTheRecord) {
  struct Case {
    const char* name;
    outside::restore_record record;
    std::string value;
    std::string line;
  } cases[] = {
      {"the watchdog left off", watchdog_record(), "1",
       "NOTE: a previous run (pid 4242) ended without restoring the NMI watchdog; restored it to 1."},
      {"scheduler statistics left on",
       {record_path, "/proc/sys/kernel/sched_schedstats", "scheduler statistics"},
       "0",
       "NOTE: a previous run (pid 4242) ended without restoring scheduler statistics; restored it to 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record does not tell its setting here, so the path is derived from the value: "1"
    // belongs to the watchdog row and "0" to the scheduler row. A new row has to keep to this
    // pairing or extend it.
    std::string of = c.value == "1" ? setting : "/proc/sys/kernel/sched_schedstats";
    lay(record_text("4242", of, c.value));
    std::vector<std::string> written;
    // Collecting the values shows both what was restored and how often the callback ran.
    auto line = c.record.recover([&](const std::string& v) { written.push_back(v); });
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(written, std::vector<std::string>{c.value});
    EXPECT_FALSE(left());
    // Restored once: the next run finds nothing.
    EXPECT_EQ(c.record.recover([&](const std::string& v) { written.push_back(v); }), std::nullopt);
    EXPECT_EQ(written.size(), 1u);
  }
}

TEST_F(RestoreRecord, ARestoreThatFailsKeepsTheRecordForALaterRun) {
  lay(record_text("4242", setting, "1"));
  // The callback's exception passes through recover unchanged. The record may be removed only
  // after the callback has returned; otherwise the original value would be lost with the failed
  // attempt.
  EXPECT_THROW(watchdog_record().recover([](const std::string&) { throw std::runtime_error("no such setting"); }),
               std::runtime_error);
  EXPECT_EQ(watchdog_record().read().value, "1");
}

TEST_F(RestoreRecord, AnythingButAWrittenRecordIsRefusedWithOneLineAndNothingRestored) {
  const std::string other = root.path() + "/elsewhere";
  // A faultless record outside /run. Reached through the link it would pass every check of its
  // content, so only the rule about links can refuse it.
  harness::write_file(other, record_text("4242", setting, "1"));
  struct Case {
    const char* name;
    std::function<void()> make;
    // The wording read gives, which recover repeats between the path and "; nothing was restored
    // from it." Control characters appear escaped: the single byte 0x1b becomes the four
    // characters \x1b, so printing the reason cannot steer a terminal.
    std::string reason;
  } cases[] = {
      {"a value other than 0 or 1", [&] { lay(record_text("4242", setting, "2")); }, "holds the value '2', not 0 or 1"},
      {"a value with control characters", [&] { lay(record_text("4242", setting, "1\x1b[31m")); },
       "holds the value '1\\x1b[31m', not 0 or 1"},
      {"a record of another setting", [&] { lay(record_text("4242", "/proc/sys/kernel/sched_schedstats", "0")); },
       "is a record of '/proc/sys/kernel/sched_schedstats', not of /proc/sys/kernel/nmi_watchdog"},
      {"cut after its pid", [&] { lay("kavel restore record\npid 4242\n"); }, "is not a restore record"},
      {"without its last line end",
       [&] {
         // Drops only the final line end, leaving "value 1" as the last bytes. All fields are
         // there, yet the text is not exactly what a run writes.
         std::string t = record_text("4242", setting, "1");
         lay(t.substr(0, t.size() - 1));
       },
       "is not a restore record"},
      {"a line more", [&] { lay(record_text("4242", setting, "1") + "value 0\n"); }, "is not a restore record"},
      {"another header", [&] { lay("state\npid 4242\nsetting " + setting + "\nvalue 1\n"); },
       "is not a restore record"},
      {"empty", [&] { lay(""); }, "is not a restore record"},
      {"no process id", [&] { lay(record_text("abc", setting, "1")); }, "names no process id"},
      {"process id 0", [&] { lay(record_text("0", setting, "1")); }, "names no process id"},
      {"process id out of range", [&] { lay(record_text("99999999999", setting, "1")); }, "names no process id"},
      {"writable by others",
       [&] {
         lay(record_text("4242", setting, "1"));
         ::chmod((root.path() + record_path).c_str(), 0666);
       },
       "may be written by other users"},
      {"a symbolic link to a good record",
       [&] {
         root.file("/run/other", "");
         // Needs the name to be free, which holds because recover removed the previous row's
         // refused file; create_symlink fails on an existing name.
         fs::create_symlink(other, root.path() + record_path);
       },
       "is a symbolic link"},
      {"far too large", [&] { lay(record_text("4242", setting, "1") + std::string(8192, 'x')); },
       "is too large to be a record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // read only judges the file and leaves it in place, so the recover below meets the same one.
    auto f = watchdog_record().read();
    EXPECT_EQ(f.what, outside::restore_record::finding::kind::refused);
    EXPECT_EQ(f.reason, c.reason);

    // Stays false only if recover never calls back for a refused file.
    bool written = false;
    auto line = watchdog_record().recover([&](const std::string&) { written = true; });
    EXPECT_FALSE(written);
    EXPECT_EQ(line, "WARNING: " + record_path + " " + c.reason + "; nothing was restored from it.");
    EXPECT_FALSE(left()) << "a refused file is not met again by every later run";
  }
  EXPECT_EQ(harness::slurp(other), record_text("4242", setting, "1")) << "a link's target is left alone";
}

TEST_F(RestoreRecord, AFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  lay(record_text("4242", setting, "1"));
  // Text and mode are those of a good record, so the owner alone is the reason for the refusal.
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  auto f = watchdog_record().read();
  EXPECT_EQ(f.what, outside::restore_record::finding::kind::refused);
  EXPECT_EQ(f.reason, "belongs to another user");
}

TEST_F(RestoreRecord, ADirectoryInItsPlaceIsRefusedAndTheRunsOwnRecordThenFails) {
  // Makes /run as well as a directory at the record's own name.
  fs::create_directories(file());
  EXPECT_EQ(watchdog_record().read().reason, "is not a regular file");
  // FAIL() returns from the lambda only; the test would go on with the failure noted.
  auto line = watchdog_record().recover([](const std::string&) { FAIL() << "nothing is written back"; });
  EXPECT_THAT(line.value_or(""), HasSubstr("is not a regular file; nothing was restored from it."));
  // The directory still occupies the name after recover, and a file cannot be renamed over a
  // directory, so write has to report the failure.
  EXPECT_THROW(watchdog_record().write("1"), outside::sys_error);
}

}  // namespace
