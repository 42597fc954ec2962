// The output a report is written to: one descriptor from open to end, whole files replaced
// only once complete, failures told once, FIFOs and devices never waited on for good.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "outside_tools/output_file.h"
#include "outside_tools/proc_files.h"

namespace {

namespace fs = std::filesystem;
using outside::output_file;
using shape = outside::output_file::shape;
using name_kind = outside::output_file::name;

// Each test works in a fresh directory of its own, so entries() can be compared with an exact
// number. It counts every name there, including those the test laid itself.
struct OutputFile : testing::Test {
  std::string dir;
  void SetUp() override {
    char templ[] = "/tmp/kvoutput.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array, not
    // a string literal.
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string at(const std::string& n) const { return dir + "/" + n; }
  // An existing file is emptied in place and keeps its mode and inode. The stream is a temporary,
  // closed at the end of the statement, so the text is in the file before the next step.
  void lay(const std::string& n, const std::string& text) const { std::ofstream(at(n), std::ios::binary) << text; }
  std::string content(const std::string& n) const { return outside::read_file(at(n)).value_or("<missing>"); }
  // Names in dir other than the ones the test made: temporary files left behind.
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }
};

// Both cases write the same two pieces and differ only in the call to commit(). Without it, the
// end of the scope has to drop what was written and leave the old report.
TEST_F(OutputFile, WholeOutputReplacesTheTargetOnlyWhenCommitted) {
  struct Case {
    const char* name;
    bool commit;
    std::string left;
  } cases[] = {
      {"committed", true, "new report\n"},
      {"abandoned half way (a failure unwinding)", false, "old good report\n"},
  };
  for (const auto& c : cases) {
    lay("r.txt", "old good report\n");  // an earlier run's report
    ::chmod(at("r.txt").c_str(), 0640);
    {
      // The output lives in a block of its own so that its destructor has run before the target
      // and the directory are looked at.
      auto out = output_file::open(at("r.txt"), shape::whole);
      out.write("new ");
      EXPECT_EQ(content("r.txt"), "old good report\n") << c.name << ": visible before it is whole";
      out.write("report\n");
      if (c.commit) out.commit();
    }
    EXPECT_EQ(content("r.txt"), c.left) << c.name;
    // The one entry is r.txt itself.
    EXPECT_EQ(entries(), 1u) << c.name << ": a temporary file was left";
    struct stat st;
    ASSERT_EQ(::stat(at("r.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name << ": the replaced file keeps its mode";
  }
}

// With a umask of 077 a file created in the usual way would end up 0600, and carrying over an
// earlier mode would give 0600 or 0666. All three cases must end at exactly 0644, so neither may
// decide the mode.
TEST_F(OutputFile, PublishedFileIsReadableByAllWhateverTheUmaskOrTheFileItReplaces) {
  struct Case {
    const char* name;
    mode_t earlier;  // the mode of a file already at the name; 0: none
  } cases[] = {{"new file", 0}, {"replacing a private file", 0600}, {"replacing a writable file", 0666}};
  for (const auto& c : cases) {
    fs::remove(at("kavel.prom"));
    if (c.earlier != 0) {
      lay("kavel.prom", "old\n");
      ::chmod(at("kavel.prom").c_str(), c.earlier);
    }
    // The umask belongs to the whole process, so it is put back as soon as the output is closed,
    // before the checks and the next case.
    mode_t before = ::umask(077);
    {
      auto out = output_file::open(at("kavel.prom"), shape::whole, name_kind::published);
      out.write("new\n");
      out.commit();
    }
    ::umask(before);
    struct stat st;
    ASSERT_EQ(::stat(at("kavel.prom").c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
    EXPECT_EQ(content("kavel.prom"), "new\n") << c.name;
    EXPECT_EQ(entries(), 1u) << c.name << ": a temporary file was left";
  }
}

// A stream has no temporary file: it empties the target at open and each piece goes straight into
// it. The descriptor stays tied to that file, not to its name.
TEST_F(OutputFile, StreamIsEmptiedAtOpenAndWrittenThroughItsDescriptor) {
  lay("data.csv", "stale rows\n");
  auto out = output_file::open(at("data.csv"), shape::stream, name_kind::default_name);
  EXPECT_EQ(content("data.csv"), "") << "emptied before the first piece";
  out.write("a\n");
  EXPECT_EQ(content("data.csv"), "a\n") << "a piece is visible at once";
  // Whatever takes the name later is not written: the file keeps receiving the run's pieces.
  fs::rename(at("data.csv"), at("moved.csv"));
  // The old name now leads to victim. Opening the name again for the second piece, or at commit,
  // would destroy that file, while the open descriptor still reaches moved.csv.
  ASSERT_EQ(::symlink(at("victim").c_str(), at("data.csv").c_str()), 0);
  lay("victim", "precious\n");
  out.write("b\n");
  out.commit();
  EXPECT_EQ(content("moved.csv"), "a\nb\n");
  EXPECT_EQ(content("victim"), "precious\n");
}

// Only a whole output at a given name may go ahead, because it puts a new file where the link was.
// A stream would have to write into the link's target, and default and published names refuse a
// link in either shape. A dangling link changes nothing in this, though following it would create
// a file.
TEST_F(OutputFile, LinkAtTheNameIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    shape how;
    name_kind kind;
    bool dangling;  // the link points at a name where nothing is yet
    bool refused;   // else a whole output replaced the link itself
  } cases[] = {
      {"default name, stream", shape::stream, name_kind::default_name, false, true},
      {"default name, whole", shape::whole, name_kind::default_name, false, true},
      {"given name, stream", shape::stream, name_kind::given, false, true},
      {"given name, stream, dangling link", shape::stream, name_kind::given, true, true},
      {"given name, whole", shape::whole, name_kind::given, false, false},
      {"given name, whole, dangling link", shape::whole, name_kind::given, true, false},
      {"published, whole", shape::whole, name_kind::published, false, true},
  };
  for (const auto& c : cases) {
    // fs::remove takes away a link itself, not its target, and does not mind a missing name, so
    // the first round needs no special case.
    fs::remove(at("out"));
    fs::remove(at("target"));
    if (!c.dangling) {
      lay("target", "precious\n");
      ::chmod(at("target").c_str(), 0600);
    }
    fs::create_symlink(at("target"), at("out"));
    try {
      // Refusal has to come from open(). The check after it catches a link wrongly accepted, and
      // the one in the handler catches an error where none was due.
      auto out = output_file::open(at("out"), c.how, c.kind);
      EXPECT_FALSE(c.refused) << c.name << ": not refused";
      out.write("mine\n");
      out.commit();
    } catch (const outside::output_error& e) {
      EXPECT_TRUE(c.refused) << c.name << ": " << e.what();
      EXPECT_EQ(e.code(), ELOOP) << c.name;
      EXPECT_EQ(e.error_line(), "ERROR: " + at("out") + " is a symbolic link; refusing to write through it.") << c.name;
    }
    // For a dangling link, "<missing>" proves that nothing was created through it.
    EXPECT_EQ(content("target"), c.dangling ? "<missing>" : "precious\n") << c.name << ": the link's file changed";
    if (!c.dangling) {
      struct stat st;
      ASSERT_EQ(::stat(at("target").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
    // A refused link stays as it was; an accepted output leaves a plain file in its place.
    EXPECT_EQ(fs::is_symlink(at("out")), c.refused) << c.name;
    if (!c.refused) {
      EXPECT_EQ(content("out"), "mine\n") << c.name;
    }
    // A dangling case leaves just out; the others have out and target.
    EXPECT_EQ(entries(), c.dangling ? 1u : 2u) << c.name << ": a temporary file was left";
  }
}

// Another user's files, as uid 65534 (nobody) would leave them in a shared directory.
struct OutputFileOfAnotherUser : OutputFile {
  // The number serves as both user and group in lay_theirs(), so no account has to be looked up.
  static constexpr uid_t other = 65534;
  // The base set-up must come first because it makes dir. Giving files away takes root, so without
  // it the test body is skipped. Mode 01777 is that of a shared directory such as /tmp, open to
  // all but with the sticky bit.
  void SetUp() override {
    OutputFile::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
    ::chmod(dir.c_str(), 01777);
  }
  // The order matters: on Linux chown clears the set-id bits of an executable file, so a mode such
  // as 06755 has to be set after the owner. A failed ASSERT here ends only this helper, though the
  // test is still marked as failed.
  void lay_theirs(const std::string& n, mode_t mode) const {
    lay(n, "theirs\n");
    ASSERT_EQ(::chown(at(n).c_str(), other, other), 0);
    ASSERT_EQ(::chmod(at(n).c_str(), mode), 0);
  }
  // lstat describes the name itself, so a link put there would not pass for the file it points at.
  struct stat status(const std::string& n) const {
    struct stat st {};
    EXPECT_EQ(::lstat(at(n).c_str(), &st), 0) << n;
    return st;
  }
};

// A whole output puts a new file at the name, so whose file was there before does not matter. A
// stream writes into the existing file, which would stay the other user's; it is refused when the
// directory is sticky and accepted when it is not.
TEST_F(OutputFileOfAnotherUser, WholeOutputIsOursWithOurModeAndAStreamIsRefusedUntouched) {
  struct Case {
    const char* name;
    shape how;
    mode_t earlier;  // the other user's file's mode
    bool sticky;     // the directory has the sticky bit
    bool refused;
  } cases[] = {
      {"whole over a writable file", shape::whole, 0666, true, false},
      {"whole over a set-id file", shape::whole, 06755, true, false},
      {"stream in a sticky directory", shape::stream, 0666, true, true},
      {"stream in a directory without the sticky bit", shape::stream, 0666, false, false},
  };
  for (const auto& c : cases) {
    fs::remove(at("out"));
    ::chmod(dir.c_str(), c.sticky ? 01777 : 0777);
    lay_theirs("out", c.earlier);
    struct stat before = status("out");
    // A fixed umask makes the expected mode independent of the shell that started the test: 0666
    // without 022 is 0644.
    mode_t umask_before = ::umask(022);
    try {
      auto out = output_file::open(at("out"), c.how);
      EXPECT_FALSE(c.refused) << c.name << ": not refused";
      out.write("mine\n");
      out.commit();
    } catch (const outside::output_error& e) {
      EXPECT_TRUE(c.refused) << c.name << ": " << e.what();
      EXPECT_EQ(e.code(), EPERM) << c.name;
      EXPECT_THAT(e.error_line(), testing::StartsWith("ERROR: cannot write '" + at("out") + "': ")) << c.name;
    }
    ::umask(umask_before);
    struct stat after = status("out");
    if (c.refused) {
      EXPECT_EQ(content("out"), "theirs\n") << c.name << ": the refused file was changed";
      // The same inode, mode and owner show that the file was neither replaced nor adjusted before
      // the refusal.
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
      EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
      EXPECT_EQ(after.st_uid, other) << c.name;
    } else if (c.how == shape::whole) {
      EXPECT_EQ(content("out"), "mine\n") << c.name;
      EXPECT_EQ(after.st_uid, ::geteuid()) << c.name << ": the rewritten file kept the other owner";
      // The mask 07777 includes the set-id and sticky bits, so 06755 carried over in any part
      // would show.
      EXPECT_EQ(after.st_mode & 07777, 0644u) << c.name << ": the other user's mode was carried over";
    } else {
      // An accepted stream writes into the other user's file, so only its content is checked, not
      // its owner or mode.
      EXPECT_EQ(content("out"), "mine\n") << c.name;
    }
    EXPECT_EQ(entries(), 1u) << c.name << ": a temporary file was left";
  }
}

// Mode 06750 must come out as 0750: the permission bits are carried over to the new file, the
// set-user and set-group bits are not. Comparing under 0777 would hide a set-id bit that was kept,
// hence the mask 07777.
TEST_F(OutputFile, OurOwnEarlierFileKeepsItsModeButNeverItsSetIdBits) {
  lay("r.txt", "old\n");
  ::chmod(at("r.txt").c_str(), 06750);
  auto out = output_file::open(at("r.txt"), shape::whole);
  out.write("new\n");
  out.commit();
  struct stat st;
  ASSERT_EQ(::stat(at("r.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// A leftover is known by its name: a dot, the target's name, ".kavel-" and exactly six letters or
// digits. For r.svg, .r.svg.kavel-Ab3xYz goes, while a seventh character or an underscore keeps
// the file. The names ending in live00 and link00 fit the pattern too, so only the lock and the
// file type can save them.
TEST_F(OutputFile, LeftoversOfAKilledRunAreRemovedAndNothingElse) {
  // What a run killed before its rename left beside the target, and names that only look alike.
  struct Case {
    const char* name;
    std::string file;
    bool removed;
  } cases[] = {
      {"our temporary file", ".r.svg.kavel-Ab3xYz", true},
      {"our temporary file of another target", ".q.svg.kavel-Ab3xYz", false},
      {"random part too long", ".r.svg.kavel-Ab3xYz1", false},
      {"random part with other characters", ".r.svg.kavel-Ab3_Yz", false},
      {"the user's backup copy", ".r.svg.backup", false},
      {"without our marker", ".r.svg.Ab3xYz", false},
  };
  for (const auto& c : cases) lay(c.file, "x");
  // One that a live writer holds, and one that is not a plain file of ours.
  lay(".r.svg.kavel-live00", "x");
  // The descriptor stays open to the end of the test because the lock lasts only as long as it
  // does.
  int live = ::open(at(".r.svg.kavel-live00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // A flock lock belongs to the open file, not the process, so another open of the same file in
  // this very process meets it as a foreign run's would.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  lay("elsewhere", "keep");
  fs::create_symlink(at("elsewhere"), at(".r.svg.kavel-link00"));
  {
    // The checks wait until the output is closed, so the test does not fix which step clears the
    // leftovers.
    auto out = output_file::open(at("r.svg"), shape::whole);
    out.write("<svg/>");
    out.commit();
  }
  for (const auto& c : cases) EXPECT_EQ(fs::exists(at(c.file)), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(at(".r.svg.kavel-live00"))) << "a live writer's file was taken";
  // fs::exists would follow the link and report on elsewhere; is_symlink looks at the name itself.
  EXPECT_TRUE(fs::is_symlink(at(".r.svg.kavel-link00")));
  EXPECT_EQ(content("elsewhere"), "keep");
  EXPECT_EQ(content("r.svg"), "<svg/>");
  ::close(live);
}

// check_whole() returns nothing and reports a refusal by throwing, so an unusable target is known
// before any work is done. The link points at a directory and is still accepted at a given name,
// since the link itself would be replaced; at a default name it is refused as a link.
TEST_F(OutputFile, CheckBeforeALongRunCreatesNothing) {
  fs::create_directory(at("a dir"));
  fs::create_symlink(at("a dir"), at("link"));
  // Nobody reads this FIFO, so a check that opened it for writing in the ordinary way would block
  // for good.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    name_kind kind;
    int code;  // 0: accepted
  } cases[] = {
      {"a new name", at("new.svg"), name_kind::given, 0},
      {"a FIFO, not waited on", at("fifo"), name_kind::given, 0},
      {"a link at a given name (replaced later)", at("link"), name_kind::given, 0},
      {"a link at our own name", at("link"), name_kind::default_name, ELOOP},
      {"a directory", at("a dir"), name_kind::given, EISDIR},
      {"a missing directory", at("none/new.svg"), name_kind::given, ENOENT},
  };
  for (const auto& c : cases) {
    try {
      output_file::check_whole(c.path, c.kind);
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ(c.code, 0) << c.name << ": accepted";
    } catch (const outside::output_error& e) {
      EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
    }
  }
  // The three are the directory, the link and the FIFO made above.
  EXPECT_EQ(entries(), 3u) << "the check created a file";
}

// The at_open column separates targets that open() itself must refuse from those that fail only
// when data arrives. /dev/full opens normally and answers each write with ENOSPC. As a device it
// must not be replaced by a new file, so even a whole output meets that error in write(), not at
// commit.
TEST_F(OutputFile, FailuresAreOutputErrorsNamingTheFileAndTheReason) {
  fs::create_directory(at("a dir"));
  struct Case {
    const char* name;
    std::string path;
    shape how;
    int code;
    bool at_open;
  } cases[] = {
      {"a directory, stream", at("a dir"), shape::stream, EISDIR, true},
      {"a directory, whole", at("a dir"), shape::whole, EISDIR, true},
      {"a missing directory", at("none/r.txt"), shape::whole, ENOENT, true},
      {"a full device, stream", "/dev/full", shape::stream, ENOSPC, false},
      {"a full device, whole (written directly)", "/dev/full", shape::whole, ENOSPC, false},
  };
  for (const auto& c : cases) {
    try {
      auto out = output_file::open(c.path, c.how);
      // Getting here means open() succeeded, which is wrong for the directory cases.
      EXPECT_FALSE(c.at_open) << c.name << ": opened";
      out.write("first piece\n");
      ADD_FAILURE() << c.name << ": the write did not fail";
    } catch (const outside::output_error& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      // The line quotes the path as the caller gave it, so a user can recognise the name, followed
      // by the system's text for the code.
      EXPECT_EQ(e.error_line(), "ERROR: cannot write '" + c.path + "': " + outside::errno_text(c.code)) << c.name;
    }
  }
  // The one entry is the directory made at the start; a failed open must not leave a temporary
  // file beside it.
  EXPECT_EQ(entries(), 1u) << "no temporary file left";
}

// The first failure is thrown and remembered. After that write() returns false instead of
// throwing, and commit() stays silent, so a caller that goes on producing pieces reports the error
// a single time.
TEST_F(OutputFile, FirstFailedWriteEndsTheOutputOnce) {
  auto out = output_file::open("/dev/full", shape::stream);
  EXPECT_THROW(out.write("x\n"), outside::output_error);
  EXPECT_TRUE(out.failed());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(out.write("x\n")) << "later pieces are dropped quietly";
  EXPECT_NO_THROW(out.commit());
}

// A FIFO is written directly even when the shape is whole, since replacing it would cut off its
// reader. Opening allows about a second for a reader to appear and then gives up with ENXIO, the
// error Linux gives a non-blocking open for writing when nobody reads.
TEST_F(OutputFile, FifoWithoutReaderIsRefusedWithinASecondOrWrittenOnceOneReads) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  try {
    output_file::open(at("fifo"), shape::whole);
    ADD_FAILURE() << "opened without a reader";
  } catch (const outside::output_error& e) {
    EXPECT_EQ(e.code(), ENXIO);
    EXPECT_THAT(e.error_line(), testing::HasSubstr("no reader"));
  }
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that a reader was really waited for; the upper one leaves room for a
  // busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));

  // A reader that comes within the second gets the whole content; the FIFO stays a FIFO.
  std::string got;
  // The reader comes after 200 ms, well inside the second allowed. It alone writes got, which the
  // test reads only after join().
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    got = outside::read_file(at("fifo")).value_or("<failed>");
  });
  // A Linux pipe holds 65536 bytes by default, so this size forces the writer to carry on after
  // the pipe has filled up.
  std::string big(300000, 'x');  // more than a pipe holds: the writer waits for room
  outside::write_file_or_throw(at("fifo"), big);
  reader.join();
  EXPECT_EQ(got.size(), big.size());
  struct stat st;
  // lstat looks at the name itself, so a plain file put in the FIFO's place would be noticed.
  ASSERT_EQ(::lstat(at("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
