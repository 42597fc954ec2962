// The output a report is written to: one descriptor from open to end, whole files replaced
// only once complete, failures told once, FIFOs and devices never waited on for good.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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

struct OutputFile : testing::Test {
  std::string dir;
  void SetUp() override {
    char templ[] = "/tmp/kvoutput.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string at(const std::string& n) const { return dir + "/" + n; }
  void lay(const std::string& n, const std::string& text) const { std::ofstream(at(n), std::ios::binary) << text; }
  std::string content(const std::string& n) const { return outside::read_file(at(n)).value_or("<missing>"); }
  // Names in dir other than the ones the test made: temporary files left behind.
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }
};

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
      auto out = output_file::open(at("r.txt"), shape::whole);
      out.write("new ");
      EXPECT_EQ(content("r.txt"), "old good report\n") << c.name << ": visible before it is whole";
      out.write("report\n");
      if (c.commit) out.commit();
    }
    EXPECT_EQ(content("r.txt"), c.left) << c.name;
    EXPECT_EQ(entries(), 1u) << c.name << ": a temporary file was left";
    struct stat st;
    ASSERT_EQ(::stat(at("r.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name << ": the replaced file keeps its mode";
  }
}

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

TEST_F(OutputFile, StreamIsEmptiedAtOpenAndWrittenThroughItsDescriptor) {
  lay("data.csv", "stale rows\n");
  auto out = output_file::open(at("data.csv"), shape::stream, name_kind::default_name);
  EXPECT_EQ(content("data.csv"), "") << "emptied before the first piece";
  out.write("a\n");
  EXPECT_EQ(content("data.csv"), "a\n") << "a piece is visible at once";
  // Whatever takes the name later is not written: the file keeps receiving the run's pieces.
  fs::rename(at("data.csv"), at("moved.csv"));
  ASSERT_EQ(::symlink(at("victim").c_str(), at("data.csv").c_str()), 0);
  lay("victim", "precious\n");
  out.write("b\n");
  out.commit();
  EXPECT_EQ(content("moved.csv"), "a\nb\n");
  EXPECT_EQ(content("victim"), "precious\n");
}

TEST_F(OutputFile, LinksAtTheNameByKindOfName) {
  struct Case {
    const char* name;
    shape how;
    name_kind kind;
    bool refused;        // sys_error ELOOP, nothing written
    std::string target;  // what the link's file holds afterwards
  } cases[] = {
      {"default name, stream", shape::stream, name_kind::default_name, true, "precious\n"},
      {"default name, whole", shape::whole, name_kind::default_name, true, "precious\n"},
      {"given name, stream", shape::stream, name_kind::given, false, "mine\n"},
      {"given name, whole", shape::whole, name_kind::given, false, "mine\n"},
      {"published, whole", shape::whole, name_kind::published, true, "precious\n"},
  };
  for (const auto& c : cases) {
    fs::remove(at("out"));
    lay("target", "precious\n");
    fs::create_symlink(at("target"), at("out"));
    try {
      auto out = output_file::open(at("out"), c.how, c.kind);
      EXPECT_FALSE(c.refused) << c.name << ": not refused";
      out.write("mine\n");
      out.commit();
    } catch (const outside::sys_error& e) {
      EXPECT_TRUE(c.refused) << c.name << ": " << e.what();
      EXPECT_EQ(e.code(), ELOOP) << c.name;
    }
    EXPECT_EQ(content("target"), c.target) << c.name;
    EXPECT_TRUE(fs::is_symlink(at("out"))) << c.name << ": the link itself stays";
  }
}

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
      EXPECT_FALSE(c.at_open) << c.name << ": opened";
      out.write("first piece\n");
      ADD_FAILURE() << c.name << ": the write did not fail";
    } catch (const outside::output_error& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_EQ(e.error_line(), "ERROR: cannot write '" + c.path + "': " + outside::errno_text(c.code)) << c.name;
    }
  }
  EXPECT_EQ(entries(), 1u) << "no temporary file left";
}

TEST_F(OutputFile, FirstFailedWriteEndsTheOutputOnce) {
  auto out = output_file::open("/dev/full", shape::stream);
  EXPECT_THROW(out.write("x\n"), outside::output_error);
  EXPECT_TRUE(out.failed());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(out.write("x\n")) << "later pieces are dropped quietly";
  EXPECT_NO_THROW(out.commit());
}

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
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));

  // A reader that comes within the second gets the whole content; the FIFO stays a FIFO.
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    got = outside::read_file(at("fifo")).value_or("<failed>");
  });
  std::string big(300000, 'x');  // more than a pipe holds: the writer waits for room
  outside::write_file_or_throw(at("fifo"), big);
  reader.join();
  EXPECT_EQ(got.size(), big.size());
  struct stat st;
  ASSERT_EQ(::lstat(at("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
