#include "outside_tools/user_symbols.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "outside_tools/proc_files.h"
#include "outside_tools/process_maps.h"

namespace outside {

namespace {

// A file's symbols, and its separate debug file's where the standard search (build id,
// .gnu_debuglink, /usr/lib/debug) finds one.
// Only below /usr/lib/debug (by build id, or by the file's own path there): the default search
// also opens names the mapped file itself gives, beside it, in directories another user may
// own, and a FIFO planted there would hold the program for ever.
char debuginfo_dirs[] = "/usr/lib/debug";
char* debuginfo_path = debuginfo_dirs;
const Dwfl_Callbacks file_callbacks = {
    dwfl_build_id_find_elf,
    dwfl_standard_find_debuginfo,
    nullptr,
    &debuginfo_path,
};

std::string demangled(const char* name) {
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !plain) return name;
  std::string out(plain);
  std::free(plain);
  return out;
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

// The mapped file, opened by its path as root and long after it was mapped, by then perhaps
// replaced by another user: no link is followed anywhere on the path, a FIFO or device put at
// the name is neither waited for nor read, and the file is taken only if it is the one the
// process mapped (a regular file of that device and inode). -1 when it is not.
int open_mapped(const std::string& path, dev_t device, std::uint64_t inode) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  // A kernel before openat2: the last component at least is no link.
  if (fd < 0 && errno == ENOSYS) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device ||
      static_cast<std::uint64_t>(st.st_ino) != inode) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// One mapped file: opened once, whichever processes map it, its symbols read on first use.
// Known by path, device and inode, so a file replaced at the same path is another one.
struct user_symbols::file {
  std::string path;
  dev_t device = 0;
  std::uint64_t inode = 0;
  bool tried = false;
  Dwfl* dwfl = nullptr;
  Dwfl_Module* module = nullptr;
  std::uint64_t low = 0;  // the module's lowest address, as the file lays it out
  ~file() {
    if (dwfl) dwfl_end(dwfl);
  }
  // The module, opened on first use; null for a file that went or is not the one mapped.
  Dwfl_Module* open() {
    if (tried) return module;
    tried = true;
    int fd = open_mapped(path, device, inode);
    if (fd < 0) return nullptr;
    dwfl = dwfl_begin(&file_callbacks);
    if (!dwfl) {
      ::close(fd);
      return nullptr;
    }
    dwfl_report_begin(dwfl);
    // libdwfl takes the descriptor only when the report succeeds (a file that is no ELF is
    // refused and its descriptor left to us).
    module = dwfl_report_elf(dwfl, base_name(path).c_str(), path.c_str(), fd, 0, false);
    if (!module) ::close(fd);
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (module) {
      Dwarf_Addr start = 0;
      dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
      low = start & ~static_cast<std::uint64_t>(0xfff);
    }
    return module;
  }
};

struct user_symbols::process {
  struct mapping {
    std::uint64_t start, end, offset;
    file* mapped;  // null for memory of no file ([vdso], [heap], anonymous)
    std::string label;
  };
  bool seen = false;
  std::vector<mapping> mappings;  // in address order, as the kernel lists them
  // Per file the lowest mapping's address minus its offset: where the file's first byte would
  // lie, which with the module's own lowest address gives the load bias.
  std::vector<std::pair<file*, std::uint64_t>> origins;
};

user_symbols::user_symbols() = default;
user_symbols::user_symbols(user_symbols&&) noexcept = default;
user_symbols& user_symbols::operator=(user_symbols&&) noexcept = default;
user_symbols::~user_symbols() = default;

void user_symbols::see(pid_t pid) {
  auto [at, fresh] = processes_.try_emplace(pid);
  if (!fresh) return;
  at->second = std::make_unique<process>();
  process& p = *at->second;
  // The real /proc: the addresses come from the running kernel, whatever host root the other
  // files are read from.
  auto maps = read_file("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return;
  p.seen = true;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto line_map = parse_maps_line(line);
    if (!line_map) continue;
    std::string_view path = line_map->path;
    std::uint64_t inode = line_map->inode;
    process::mapping m{};
    m.start = line_map->start;
    m.end = line_map->end;
    m.offset = line_map->offset;
    m.label = std::string(path);
    if (!path.empty() && path.front() == '/' && inode != 0) {
      std::string key = std::string(line_map->device) + ":" + std::to_string(inode) + ":" + std::string(path);
      auto& f = files_[key];
      if (!f) {
        f = std::make_unique<file>();
        f->path = std::string(path);
        f->device = makedev(line_map->device_major, line_map->device_minor);
        f->inode = inode;
      }
      m.mapped = f.get();
      m.label = base_name(f->path);
      // Every mapping of the file counts here, executable or not: the lowest is usually its
      // read-only first part.
      auto o = std::find_if(p.origins.begin(), p.origins.end(), [&](const auto& x) { return x.first == m.mapped; });
      if (o == p.origins.end())
        p.origins.emplace_back(m.mapped, m.start - m.offset);
      else
        o->second = std::min(o->second, m.start - m.offset);
    }
    // A stack holds code addresses only.
    if (line_map->executable()) p.mappings.push_back(std::move(m));
  }
}

std::string user_symbols::name(pid_t pid, std::uint64_t address) {
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second->seen) return "[unknown]";
  process& p = *it->second;
  auto m = std::find_if(p.mappings.begin(), p.mappings.end(),
                        [&](const process::mapping& x) { return address >= x.start && address < x.end; });
  if (m == p.mappings.end()) return "[unknown]";
  std::uint64_t in_file = address - m->start + m->offset;
  if (m->mapped) {
    if (Dwfl_Module* module = m->mapped->open()) {
      std::uint64_t origin = m->start - m->offset;
      for (const auto& [f, o] : p.origins)
        if (f == m->mapped) origin = o;
      // Where the file's first byte lies, less where the file itself puts its lowest part.
      std::uint64_t bias = origin - m->mapped->low;
      if (const char* symbol = dwfl_module_addrname(module, address - bias)) return demangled(symbol);
    }
  }
  if (m->label.empty()) return "[unknown]";
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(in_file));
  return m->label + offset;
}

}  // namespace outside
