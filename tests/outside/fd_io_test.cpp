// What the shared read and write loops tell their callers: data, end of stream, a reader that
// has gone, a non-blocking pipe that has nothing to give or no room to take.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "outside_tools/fd_io.h"
#include "outside_tools/signals.h"
#include "outside_tools/sys_error.h"

namespace {

// F_SETFL replaces the status flags instead of adding to them; close-on-exec is a descriptor flag
// and is not affected. The two ends of a pipe have separate status flags, so the other end goes on
// blocking.
void set_nonblocking(int fd) { ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0); }

// More than any pipe buffer holds by default.
const std::string kLarge(1 << 20, 'x');

TEST(fd_io, read_some_gives_data_then_end_or_the_error) {
  struct Case {
    const char* name;
    std::function<void(outside::pipe_pair&)> prepare;
    bool from_write_end;
    // A positive entry is a byte count, 0 is the end of the stream and a negative one is the
    // negated errno. The number of entries also sets how many reads are made, so one entry too
    // many on a blocking pipe with an open writer would hang the test.
    std::vector<ssize_t> results;  // of successive reads
  } cases[] = {
      {"data, then the writer closes",
       [](outside::pipe_pair& p) {
         ASSERT_TRUE(outside::write_all(p.write_end.get(), "abc"));
         // Without this the second read would wait for ever, since the writer lives in this same
         // thread.
         p.write_end.reset();
       },
       false,
       {3, 0, 0}},
      {"writer closed before writing", [](outside::pipe_pair& p) { p.write_end.reset(); }, false, {0}},
      {"non-blocking and empty", [](outside::pipe_pair& p) { set_nonblocking(p.read_end.get()); }, false, {-EAGAIN}},
      {"non-blocking, drained, writer still open",
       [](outside::pipe_pair& p) {
         // The writer stays open in this case, so only the non-blocking flag makes the second read
         // return instead of waiting for more.
         set_nonblocking(p.read_end.get());
         ASSERT_TRUE(outside::write_all(p.write_end.get(), "ab"));
       },
       false,
       {2, -EAGAIN}},
      {"descriptor not open for reading", [](outside::pipe_pair&) {}, true, {-EBADF}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = outside::make_pipe();
    c.prepare(p);
    int fd = c.from_write_end ? p.write_end.get() : p.read_end.get();
    std::vector<ssize_t> got;
    for (size_t i = 0; i < c.results.size(); ++i) {
      char buf[16];
      // The buffer is larger than any data written above, so one read takes it all: "abc" gives 3
      // and the next read meets the end.
      got.push_back(outside::read_some(fd, buf, sizeof buf));
    }
    EXPECT_EQ(got, c.results);
  }
}

TEST(fd_io, writes_tell_a_gone_reader_from_other_failures) {
  // Must be in place before the first write: by default, SIGPIPE would end the whole test program
  // when a pipe has no reader.
  outside::sigpipe_ignored no_sigpipe;
  struct Case {
    const char* name;
    std::function<void(outside::pipe_pair&)> prepare;
    bool to_read_end;
    std::string data;
    int err;  // from try_write_all; write_all returns false for EPIPE and throws the others
  } cases[] = {
      {"reader open", [](outside::pipe_pair&) {}, false, std::string("abc"), 0},
      {"nothing to write, reader closed", [](outside::pipe_pair& p) { p.read_end.reset(); }, false, std::string(), 0},
      {"reader closed", [](outside::pipe_pair& p) { p.read_end.reset(); }, false, std::string("abc"), EPIPE},
      {"non-blocking and more than the pipe holds", [](outside::pipe_pair& p) { set_nonblocking(p.write_end.get()); },
       false, kLarge, EAGAIN},
      {"descriptor not open for writing", [](outside::pipe_pair&) {}, true, std::string("abc"), EBADF},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool throwing : {false, true}) {
      SCOPED_TRACE(throwing ? "write_all" : "try_write_all");
      // Each function gets a new pipe, because the case may close an end or the write may fill the
      // pipe.
      auto p = outside::make_pipe();
      c.prepare(p);
      int fd = c.to_read_end ? p.read_end.get() : p.write_end.get();
      if (!throwing) {
        EXPECT_EQ(outside::try_write_all(fd, c.data), c.err);
      } else if (c.err == 0 || c.err == EPIPE) {
        // Covers both results that do not throw: true for a full write, false for EPIPE.
        EXPECT_EQ(outside::write_all(fd, c.data), c.err == 0);
      } else {
        try {
          outside::write_all(fd, c.data);
          ADD_FAILURE() << "no sys_error";
        } catch (const outside::sys_error& e) {
          EXPECT_EQ(e.code(), c.err);
        }
      }
      // The case that writes nothing also has error 0, but its read end is closed, so there is
      // nothing to read back.
      if (c.err == 0 && p.read_end) {
        // Closed first, or the loop below would never see the end of the stream.
        p.write_end.reset();
        std::string read;
        char buf[4];
        for (ssize_t n; (n = outside::read_some(p.read_end.get(), buf, sizeof buf)) > 0;)
          read.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(read, c.data) << "the reader gets every byte";
      }
    }
  }
}

}  // namespace
