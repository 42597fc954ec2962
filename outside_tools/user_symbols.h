// The function names of user-space addresses in live processes, through elfutils' libdwfl: a
// process's mappings (/proc/PID/maps) are read when it is first seen, and the ELF symbols of
// each mapped file (with its separate debug file under /usr/lib/debug where there is one, found
// by libdwfl's standard search) when an address in it is first named, once per file however
// many processes map it (a fork storm maps the same few files thousands of times).
//
// Contract:
//   - see(pid) reads the mappings once, the first time a process is seen; call it while the
//     process lives. A process that has gone by then has no mappings.
//   - name(pid, address) is the function's name (C++ names demangled); failing that the
//     mapped file's base name and the offset in it, "libc.so.6+0x1f2a0"; for a process
//     whose mappings were never read, or an address outside them (anonymous memory: code a
//     JIT wrote), "[unknown]"; memory the kernel names ("[vdso]") as that name and offset. A
//     file is known by its device, inode and path: one removed, or replaced by another file at
//     its path, before its first address was named names as module and offset, never with
//     the other file's symbols.
//   - Reads only files of /proc and the mapped files; never writes, never stops a process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace outside {

class user_symbols {
 public:
  user_symbols();
  user_symbols(user_symbols&&) noexcept;
  user_symbols& operator=(user_symbols&&) noexcept;
  ~user_symbols();

  // Reads the process's mappings, unless it was seen before.
  void see(pid_t pid);
  std::string name(pid_t pid, std::uint64_t address);

  struct process;
  struct file;

 private:
  std::map<pid_t, std::unique_ptr<process>> processes_;
  // Every file mapped by a process seen, by device, inode and path: its symbols are read once
  // however many processes map it.
  std::map<std::string, std::unique_ptr<file>> files_;
};

}  // namespace outside
