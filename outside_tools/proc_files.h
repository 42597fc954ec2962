// Small kernel and configuration files read and written whole.
//
// A kernel file is named by its kernel path, as the host names it ("/proc/interrupts"); the
// kernel-file calls open it under the host root (host_root.h) and, whatever directory stands
// for the root, name the kernel path in their failures, as a message on a real host would.
// The other calls take file names as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside_tools/unique_fd.h"

namespace outside {

// The whole content, or nullopt when the file cannot be read.
std::optional<std::string> read_file(const std::string& path);
// As read_file, but a failure throws sys_error naming the path.
std::string read_file_or_throw(const std::string& path);
// A file read whole only when it is a regular file.
struct regular_file {
  std::string content;
  // What stands at the name instead ("a directory", "a FIFO", "a socket", "a device"); empty
  // for a regular file.
  std::string other_kind;
};
// Reads the file at `path` when it is a regular file. The name is opened without blocking
// (a FIFO with no writer or a device that waits for a carrier cannot hold the run) and without
// becoming the controlling terminal; what was opened is then looked at, so nothing is read from
// what is no regular file, even one put at the name in the meantime. A failure to open or read
// throws sys_error naming the path.
regular_file read_regular_file(const std::string& path);
// The content without its final line end.
std::string chomp(std::string text);
// Appends text to the file, creating it when missing (mode 0666 less the umask); the file is
// opened and closed within the call. A failure throws sys_error naming the path.
void append_file(const std::string& path, std::string_view text);
// Creates the file when missing (mode 0666 less the umask) and empties it. Throws sys_error.
void empty_file(const std::string& path);
// Writes `content` as the whole new content of `path`, as output_file's whole shape does:
// written to a temporary file beside it and renamed over the name itself once complete and
// synced, so a failure leaves the old file as it was and a link at the name is replaced, never
// followed. The file is ours; an earlier file of ours keeps its mode. A FIFO or a device at the
// name is written directly. A failure throws output_error, a sys_error naming the path.
void write_file_or_throw(const std::string& path, std::string_view content);
// Opens path for writing, created (mode 0666 less the umask) or emptied, close-on-exec.
// A failure throws sys_error naming the path.
unique_fd open_output_file(const std::string& path);
// As open_output_file, emptying the file only with `truncate`, but a symbolic link standing at
// the name is not followed: the call then throws sys_error with code() ELOOP and nothing is
// written anywhere. For a program's own default names in a directory that others may write
// to, where a planted link would make root overwrite the file it points at.
unique_fd open_output_file_no_follow(const std::string& path, bool truncate = true);
// Writes text into an existing file from its start, as a kernel setting is written: opened
// without O_CREAT, truncated, closed within the call. A failure throws sys_error naming the path.
void write_setting(const std::string& path, const std::string& text);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);

// read_file of the kernel file under the host root.
std::optional<std::string> read_kernel_file(std::string_view kernel_path);
// read_file_or_throw of the kernel file under the host root; the failure names kernel_path.
std::string read_kernel_file_or_throw(std::string_view kernel_path);
// write_setting into the kernel file under the host root; the failure names kernel_path.
void write_kernel_setting(std::string_view kernel_path, const std::string& text);
// Whether the kernel path exists under the host root.
bool kernel_path_exists(std::string_view kernel_path);
// The names in a kernel directory under the host root, "." and ".." left out, in no
// particular order; empty when it is missing or cannot be read. Links on the way are
// followed, as the kernel lays out its device tree with them.
std::vector<std::string> list_kernel_directory(std::string_view kernel_path);

}  // namespace outside
