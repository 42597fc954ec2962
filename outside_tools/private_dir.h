// A directory of our own for the files a run makes and removes again (a recording, say), so
// that no fixed name in a shared directory is ever written, replaced or removed: a file the
// user keeps there under the same name stays untouched.
//
// The directory is made by mkdtemp() under $TMPDIR (when it names an absolute directory) or
// /tmp, as "<prefix>.XXXXXX" with mode 0700: nobody else can list it, open what is in it or
// plant a name there. private_dir removes it, with everything in it, on every way out of its
// scope the program lives through.
//
// SIGKILL gives no way out. For that, the directory's path is kept in a small note file (in a
// directory only root may write, beside the run lock that the caller holds): the next holder
// of the same lock removes what the note names before it makes its own directory. Since only
// the lock's holder makes, notes or removes such a directory, a live run's directory is never
// taken for a lost one. A note is not trusted blindly: only a directory of ours, mode 0700,
// whose name has the prefix and the six characters of mkdtemp(), is removed.
//
// Usage (the holder of the lock):
//   outside::private_dir::remove_left_by_lost_run("/run/prog.dir", "prog");
//   auto dir = outside::private_dir::make("prog", "/run/prog.dir");
//   ... files under dir.path() ...
//   dir.remove();  // or let it go out of scope
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace outside {

class private_dir {
 public:
  // $TMPDIR when it is set to an absolute path, else "/tmp" (the last "/" cut).
  static std::string temp_parent();

  // Makes "<temp_parent()>/<prefix>.XXXXXX", mode 0700, and keeps its path in the note file at
  // `note` (a host path, host_root.h; none when empty). Throws sys_error naming the directory
  // or the note; a directory whose note cannot be written is removed again.
  static private_dir make(const std::string& prefix, const std::string& note);

  // Removes the directory the note names, when it is one a run of `prefix` made and it is
  // still ours, and then the note. Returns the removed directory's path, or nullopt when there
  // was none (no note, a note that names nothing, or nothing we may remove). Throws sys_error
  // when the directory cannot be removed; the note then stays for a later run.
  static std::optional<std::string> remove_left_by_lost_run(const std::string& note, const std::string& prefix);

  private_dir(private_dir&& o) noexcept;
  private_dir& operator=(private_dir&& o) noexcept;
  private_dir(const private_dir&) = delete;
  private_dir& operator=(const private_dir&) = delete;
  // remove(), with its failures swallowed: it may run while a failure unwinds.
  ~private_dir();

  const std::string& path() const { return path_; }
  // The path of `name` in the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The bytes still free for us on the directory's file system (a root process may also use
  // the blocks kept back for root); nullopt when the file system cannot be asked.
  std::optional<std::uint64_t> room() const;
  // Removes the directory with everything in it (links themselves, never what they point
  // to), then the note. Once done, neither this nor the destructor touches them again. Throws
  // sys_error when something cannot be removed.
  void remove();

 private:
  private_dir(std::string path, std::string note) : path_(std::move(path)), note_(std::move(note)) {}
  std::string path_;  // empty once removed or moved from
  std::string note_;
};

}  // namespace outside
