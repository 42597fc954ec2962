// A file the user reads a report from: opened once and written through that one descriptor to
// the end of the run, so that nothing swapped in at the name later (a link, another file) is
// ever written. Close-on-exec always.
//
// Two shapes:
// - stream: the file is emptied at open and the pieces appended as they come, visible at once
//   (a collection that reports every interval); each lands at the file's end, after whatever
//   another writer of the file put there meanwhile;
// - whole: the content goes to a temporary file in the target's directory, which commit()
//   renames over the target once it is complete, so a failure never leaves a truncated file
//   where a good one was. An output that was not committed leaves nothing behind; the
//   temporary file of a run killed before its rename (".<name>.kavel-XXXXXX", ours, its writer
//   gone) is removed by the next output to the same name.
//
// The name is never resolved before it is opened, so nothing is ever written through a link
// another user planted: a stream opens the name itself without following a link (a link there
// is refused), and a whole output's rename replaces the name itself (a link there is replaced,
// what it points at untouched). A whole output belongs to the user who runs the program, and
// keeps the earlier file's permissions (never set-id bits) only when that was ours. A stream is
// refused on another user's regular file in a sticky directory (refused before it is emptied).
// A directory at the name is refused in either shape.
//
// A target that is a FIFO or a device is written directly in either shape (a rename would
// replace it with a plain file). It is opened without blocking: a FIFO gets a second to find
// its reader (a stop asked for meanwhile ends the wait), and a write to a reader that does not
// read waits only until the run is asked to stop.
//
// The first failed write ends the output: it throws output_error once, and every later write
// returns false without touching the file, so a full disk is reported once, not per piece.
// Writes from several threads are serialised; a piece is never split by another.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "outside_tools/sys_error.h"

namespace outside {

// An output that could not be opened or written. code() is the errno (ENXIO for a FIFO that
// found no reader).
class output_error : public sys_error {
 public:
  output_error(int err, const std::string& path, std::string reason);
  // A symbolic link at a name that is not written through; code() ELOOP.
  static output_error link_at(const std::string& path);
  const std::string& path() const { return path_; }
  // The one line that reports it: "ERROR: cannot write '<path>': <reason>", or for a link
  // "ERROR: <path> is a symbolic link; refusing to write through it.".
  std::string error_line() const;

 private:
  std::string path_;
  std::string reason_;
  bool link_ = false;
};

class output_file {
 public:
  enum class shape { stream, whole };
  // given: a name the user gave; default_name: the program's own name, in whatever directory
  // it runs in; published: a file that other programs read while the run goes on (a scraper
  // that serves it), which must be readable by all and ours alone to have written.
  enum class name { given, default_name, published };

  // Opens the output. A link at the name is refused (output_error::link_at, nothing written
  // anywhere) by a stream and by a default or published name; a whole output of a name the
  // user gave replaces the link itself. A directory at the name throws output_error EISDIR. A
  // published file gets mode 0644 whatever the umask or the file it replaces. Other failures
  // throw output_error; a stop asked for while a FIFO waits for its reader throws run_stopped.
  static output_file open(const std::string& path, shape how, name kind = name::given);
  // Whether open(path, shape::whole, kind) would be refused for what stands at the name or
  // for its directory (a link refused, a directory, a directory where no file can be made),
  // without creating anything: for an output opened only at the end of a long run. Throws as
  // open does; a full disk shows only when the output is written.
  static void check_whole(const std::string& path, name kind = name::given);
  // The program's standard output as a stream output, for a report written there while
  // messages go elsewhere. Its path, in messages, is "standard output". Throws output_error;
  // a reader that has gone is no failure: as on the console, the write asks the run to stop
  // as a SIGPIPE would (request_stop) and the output ends.
  static output_file standard_output();
  // The output at `path` in the shape `how`, or standard output for "-" (the machine-readable
  // reports' way of naming it). Throws as open and standard_output do.
  static output_file open_or_standard_output(const std::string& path, shape how);
  // The same for a stream output.
  static output_file stream_or_standard_output(const std::string& path) {
    return open_or_standard_output(path, shape::stream);
  }

  output_file(output_file&&) noexcept;
  output_file& operator=(output_file&&) noexcept;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  // A whole output not committed: its temporary file is removed and the target left as it was.
  ~output_file();

  // Writes text whole. True when written; false, writing nothing, once the output has ended
  // (failed before, committed, or a stop cut a wait for room short). The failure itself throws
  // output_error, once.
  bool write(std::string_view text);
  // Ends the output: a whole one is synced and renamed over the target, a stream closed. Does
  // nothing after a failure. Throws output_error when the data cannot be made to stay.
  void commit();
  // Whether a write or the commit failed.
  bool failed() const;
  const std::string& path() const;

 private:
  struct state;
  explicit output_file(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace outside
