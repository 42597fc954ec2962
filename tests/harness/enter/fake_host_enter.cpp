// Enters a fake host and runs a program there:
//
//   fake_host_enter <plan-file> -- <program> <args...>
//   fake_host_enter --probe        (exit 0 when mount namespaces and bind mounts work here)
//
// It makes a private mount namespace, lays the plan's fixtures over the host's own paths,
// checks that every fixture is in place, and execs the program (looked up on PATH when it
// holds no "/"). Nothing it mounts is seen outside: the namespace ends with its processes.
//
// Plan lines (fields separated by one tab):
//   scratch <dir>           where the real content of overlaid directories is kept in view
//   tmpfs <path>            an empty private tmpfs over an existing directory (private /tmp)
//   absent <path>           the path must not exist (hidden when the host has it)
//   place <src> <dst>       src (file or directory) bound over dst; a missing dst is made
//   user <uid> <gid>        run the program as this user
//   cwd <dir>               run the program in this directory
//   stderr <file>           the program's standard error goes to this file
//
// sysfs, procfs and the shared /dev refuse new entries, so a missing dst is made by
// overlaying its nearest existing ancestor: the ancestor's real content is bound to the
// scratch directory, a tmpfs covers the ancestor, every real entry is bound back, and the new
// entry is made in the tmpfs. Setup failures exit with status 125 and one line on stderr.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fake host: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string base(const std::string& p) { return p.substr(p.rfind('/') + 1); }

void bind(const std::string& src, const std::string& dst) {
  if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail("bind " + src + " over " + dst);
}

void make_entry(const std::string& p, bool dir) {
  if (dir) {
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + p);
  } else {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) fail("create " + p);
    ::close(fd);
  }
}

struct fake_host {
  std::string scratch;
  std::set<std::string> writable;  // directories we made or covered with a tmpfs
  int overlays = 0;

  // Covers dir with a tmpfs that shows the same entries (except `skip`), so new entries can
  // be made in it.
  void overlay(const std::string& dir, const std::string& skip = "") {
    std::string keep = scratch + "/" + std::to_string(overlays++);
    make_entry(keep, true);
    bind(dir, keep);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) fail("tmpfs over " + dir);
    writable.insert(dir);
    DIR* d = ::opendir(keep.c_str());
    if (!d) fail("open " + keep);
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == skip) continue;
      std::string from = keep + "/" + name, to = dir + "/" + name;
      struct stat st;
      if (::lstat(from.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = ::readlink(from.c_str(), target, sizeof target - 1);
        if (n < 0) continue;
        target[n] = 0;
        if (::symlink(target, to.c_str()) != 0) fail("symlink " + to);
        continue;
      }
      // A pseudo-terminal master opened through a bound /dev/ptmx looks for "pts" beside the
      // node it was bound from, outside this mount, and fails; the link form finds ours.
      if (dir == "/dev" && name == "ptmx" && S_ISCHR(st.st_mode)) {
        if (::symlink("pts/ptmx", to.c_str()) != 0) fail("symlink " + to);
        continue;
      }
      make_entry(to, S_ISDIR(st.st_mode));
      // Entries the kernel will not let us bind (rare special files) are left out.
      ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    ::closedir(d);
  }

  // Makes p (a file or a directory) exist.
  void ensure(const std::string& p, bool dir) {
    if (exists(p)) return;
    std::vector<std::string> missing{p};
    std::string anc = parent(p);
    while (!exists(anc)) {
      missing.push_back(anc);
      anc = parent(anc);
    }
    if (!writable.count(anc)) overlay(anc);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      bool last = it + 1 == missing.rend();
      make_entry(*it, last ? dir : true);
      if (!last || dir) writable.insert(*it);
    }
  }

  void make_absent(const std::string& p) {
    if (!exists(p)) return;
    overlay(parent(p), base(p));
  }
};

bool same_object(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void private_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
  // Without this, mounts made here would propagate to the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
}

int probe() {
  private_namespace();
  char dir[] = "/var/tmp/fake_host_probe.XXXXXX";
  if (!::mkdtemp(dir)) fail("mkdtemp");
  bool ok = ::mount("tmpfs", dir, "tmpfs", 0, nullptr) == 0;
  if (ok) ::umount(dir);
  ::rmdir(dir);
  if (!ok) fail("tmpfs mount");
  return 0;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '\t')) f.push_back(item);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--probe") return probe();
  if (argc < 4 || std::string(argv[2]) != "--") {
    std::fprintf(stderr, "usage: fake_host_enter <plan> -- <program> <args...>\n");
    return 125;
  }
  std::ifstream plan_file(argv[1]);
  if (!plan_file) fail(std::string("read plan ") + argv[1]);
  std::vector<std::vector<std::string>> plan;
  for (std::string line; std::getline(plan_file, line);)
    if (!line.empty()) plan.push_back(fields(line));

  private_namespace();
  fake_host host;
  std::vector<std::pair<std::string, std::string>> placed;
  std::vector<std::string> absent;
  std::string cwd, err_file;
  long uid = -1, gid = -1;
  for (const auto& f : plan) {
    const std::string& op = f[0];
    if (op == "scratch" && f.size() == 2) {
      host.scratch = f[1];
    } else if (op == "tmpfs" && f.size() == 2) {
      if (::mount("tmpfs", f[1].c_str(), "tmpfs", 0, "mode=1777") != 0) fail("tmpfs over " + f[1]);
      host.writable.insert(f[1]);
    } else if (op == "absent" && f.size() == 2) {
      host.make_absent(f[1]);
      absent.push_back(f[1]);
    } else if (op == "place" && f.size() == 3) {
      host.ensure(f[2], is_dir(f[1]));
      bind(f[1], f[2]);
      placed.emplace_back(f[1], f[2]);
    } else if (op == "user" && f.size() == 3) {
      uid = std::stol(f[1]);
      gid = std::stol(f[2]);
    } else if (op == "cwd" && f.size() == 2) {
      cwd = f[1];
    } else if (op == "stderr" && f.size() == 2) {
      err_file = f[1];
    } else {
      errno = EINVAL;
      fail("bad plan line starting with '" + op + "'");
    }
  }
  // Check every overlay before the program runs.
  for (const auto& [src, dst] : placed) {
    errno = 0;
    if (!same_object(src, dst)) fail("fixture " + dst + " is not in place");
  }
  for (const auto& p : absent) {
    errno = EEXIST;
    if (exists(p)) fail("path " + p + " is still present");
  }
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail("chdir " + cwd);
  if (gid >= 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid)) != 0) fail("setgid");
  }
  if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) fail("setuid");
  if (!err_file.empty()) {
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || ::dup2(fd, 2) < 0) fail("open " + err_file);
    ::close(fd);
  }
  ::execvp(argv[3], argv + 3);
  fail(std::string("exec ") + argv[3]);
}
