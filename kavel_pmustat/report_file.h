// An output file held open for appending for the length of a run. CSV reports of an interval
// run arrive many times a second; opening and closing the file for each of them costs more
// than writing it. Each piece is still written whole with one call, so a program following
// the file sees every block complete as soon as it is reported.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "outside_tools/unique_fd.h"

namespace pmustat {

class report_file {
 public:
  // Opens nothing yet: the file is opened at the first append, after the run has emptied it.
  explicit report_file(std::string path);

  // Appends one piece, creating the file when missing (mode 0666 less the umask). Safe to
  // call from several threads; a piece is never split by another. A failure throws
  // outside::sys_error naming the path.
  void append(std::string_view text) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  mutable std::mutex mutex_;
  mutable outside::unique_fd fd_;
};

}  // namespace pmustat
