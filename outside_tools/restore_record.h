// What a run must put back should it die before it can: the original value of one kernel
// setting that the run is about to change, kept in a small file beside the run's lock.
//
// A run restores its settings on every way out it lives through; SIGKILL, the OOM killer or a
// crash of the program give it none. The record outlives the program, and the next run that
// takes the same lock restores the setting from it before it changes anything itself. The
// record lies under /run, which is emptied at boot, when the kernel's defaults return anyway.
//
// Only the holder of the run lock writes, reads or removes the record, so no two runs race for
// it. The file is written whole under a temporary name, synced and renamed, so a reader finds
// either no record or a complete one. A record is never trusted blindly: one that is not a
// plain root-only file of ours, names another setting, or holds a value other than "0" or "1"
// is refused with the reason, and nothing is written back from it.
//
// Usage (the holder of the lock):
//   outside::restore_record record("/run/prog.state", "/proc/sys/kernel/x", "the x switch");
//   if (auto line = record.recover([](const std::string& v) { write v into the setting; }))
//     print *line;
//   record.write("1");        // before switching the setting from 1 to something else
//   ... switch, run, switch back ...
//   record.remove();          // once the setting is back
//
// File layout, one item a line:
//   kavel restore record
//   pid <process id of the writer>
//   setting <kernel path of the setting>
//   value <0 or 1>
#pragma once

#include <sys/types.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace outside {

class restore_record {
 public:
  // What read() found at the record's path.
  struct finding {
    enum class kind { none, record, refused };
    kind what = kind::none;
    pid_t pid = 0;       // the writer, for a record
    std::string value;   // "0" or "1", for a record
    std::string reason;  // why a refused file was not trusted, as a phrase ("holds ...")
  };

  // `record_path` and `setting` are paths as the host names them ("/run/...", "/proc/sys/...");
  // both are opened under the host root (host_root.h). `shown_name` names the setting in
  // messages ("the NMI watchdog").
  restore_record(std::string record_path, std::string setting, std::string shown_name);

  // Keeps `original` ("0" or "1", anything else throws std::invalid_argument) as the value to
  // restore, replacing an earlier record. The file has mode 0600; it is complete on disk when
  // the call returns. A failure throws sys_error naming the record's path and leaves no file
  // of its own behind.
  void write(std::string_view original) const;

  // Reads the record without changing anything.
  finding read() const;

  // Removes the record; a missing one is fine. Other failures throw sys_error.
  void remove() const;

  // Restores what a lost run left behind: for a record, calls write_back with its value, removes
  // the record and returns the line that says so ("NOTE: a previous run (pid N) ended without
  // restoring <name>; restored it to V."). A refused file is removed unused and the line
  // returned says why. nullopt when there was nothing to do. When write_back throws, the record
  // stays for a later run and the failure goes on to the caller.
  std::optional<std::string> recover(const std::function<void(const std::string&)>& write_back) const;

  // The line for a record that cannot be written: what a crash of this run would then leave.
  std::string unkept_warning(const std::exception& failure) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string setting_;
  std::string shown_name_;
};

}  // namespace outside
