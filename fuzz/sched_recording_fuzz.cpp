// The recorder's file read directly: any bytes end in events, unsupported or damaged, never in
// a read outside the input. The seeds are the fixture recording and small recordings of the
// real recorder (a fork loop on one CPU, other events recorded beside, LOST and LOST_SAMPLES
// records, a data section cut after a LOST record with its feature sections moved up);
// libFuzzer's mutations of them reach every length and offset field.
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "kavel_hostscope/lib_sched.h"
#include "kavel_hostscope/lib_sched_recording.h"
#include "outside_tools/recording_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that the address checks see a read past its end.
  std::vector<unsigned char> bytes(data, data + size);
  lib_sched s({"kavel_hostscope"});
  s.num_thread = 2;
  s.threads_per_core = 1;
  s.threads_per_node = 2;
  try {
    sched_recording recording(outside::recording_file::over(bytes));
    size_t events = 0;
    auto tasks = s.analyse_events(
        [&](lib_sched::trace_info& e) {
          if (!recording.next(e)) return false;
          ++events;
          FUZZ_CHECK(e.timestamp >= 0);
          FUZZ_CHECK(e.type >= lib_sched::trace_kind::wakeup && e.type <= lib_sched::trace_kind::wait);
          FUZZ_CHECK(e.orig_cpu >= 0 && e.dest_cpu >= 0 && e.runtime >= 0);
          return true;
        },
        std::nullopt);
    // Every event comes from one record of at least a header and a sample's time.
    FUZZ_CHECK(events <= size / 16);
    FUZZ_CHECK(tasks.size() <= 2 * events);
  } catch (const sched_recording::damaged&) {
  } catch (const sched_recording::unsupported&) {
  }
  return 0;
}
