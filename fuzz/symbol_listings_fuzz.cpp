// The kernel's symbol listing and a process's memory map, as text from outside: any text is
// read without a fault, every name comes from the listing or is "[unknown]", and a mapping's
// fields are views into its own line.
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "outside_tools/kernel_symbols.h"
#include "outside_tools/process_maps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = outside::kernel_symbols::from_text(text);
  FUZZ_CHECK(table.size() <= size / 5 + 1);  // a symbol line is at least "0 T x\n"
  for (std::uint64_t address : {std::uint64_t{0}, std::uint64_t{0xffffffff81000000ULL}, ~std::uint64_t{0}}) {
    std::string name = table.name(address);
    FUZZ_CHECK(name == "[unknown]" || text.find(name) != std::string_view::npos);
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (auto m = outside::parse_maps_line(line)) {
      for (std::string_view field : {m->perms, m->device, m->path}) {
        FUZZ_CHECK(field.empty() ||
                   (field.data() >= line.data() && field.data() + field.size() <= line.data() + line.size()));
      }
    }
  }
  return 0;
}
