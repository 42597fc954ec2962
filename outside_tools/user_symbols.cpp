#include "outside_tools/user_symbols.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace outside {

namespace {

// The process's own files through its mappings; their separate debug files where the standard
// search (build id, .gnu_debuglink, /usr/lib/debug) finds them.
char* debuginfo_path = nullptr;
const Dwfl_Callbacks proc_callbacks = {
    dwfl_linux_proc_find_elf,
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

std::string base_name(const char* path) {
  if (!path || !*path) return "[unknown]";
  const char* slash = std::strrchr(path, '/');
  return slash && slash[1] ? slash + 1 : path;
}

}  // namespace

struct user_symbols::process {
  Dwfl* dwfl = nullptr;
  ~process() {
    if (dwfl) dwfl_end(dwfl);
  }
};

user_symbols::user_symbols() = default;
user_symbols::user_symbols(user_symbols&&) noexcept = default;
user_symbols& user_symbols::operator=(user_symbols&&) noexcept = default;
user_symbols::~user_symbols() = default;

void user_symbols::see(pid_t pid) {
  auto [at, fresh] = processes_.try_emplace(pid);
  if (!fresh) return;
  auto p = std::make_unique<process>();
  p->dwfl = dwfl_begin(&proc_callbacks);
  if (p->dwfl) {
    dwfl_report_begin(p->dwfl);
    int failed = dwfl_linux_proc_report(p->dwfl, pid);
    if (dwfl_report_end(p->dwfl, nullptr, nullptr) != 0 || failed != 0) {
      dwfl_end(p->dwfl);
      p->dwfl = nullptr;
    }
  }
  at->second = std::move(p);
}

std::string user_symbols::name(pid_t pid, std::uint64_t address) {
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second->dwfl) return "[unknown]";
  Dwfl_Module* module = dwfl_addrmodule(it->second->dwfl, address);
  if (!module) return "[unknown]";
  if (const char* symbol = dwfl_module_addrname(module, address)) return demangled(symbol);
  Dwarf_Addr start = 0;
  const char* file = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(address - start));
  return base_name(file) + offset;
}

}  // namespace outside
