// Threads that sleep in a loop, in functions of names of our own, for the off-CPU flame graph:
//   sleeping_threads THREADS SLEEP_USECS SECONDS
// Each of THREADS threads (named "offcpu_sleeper") sleeps SLEEP_USECS at a time until SECONDS have
// passed since it started, then the program ends. Built with frame pointers and without
// inlining, so that a stack walk by frame pointers finds both functions: the loop
// (offcpu_test_sleep_loop) and the one sleep (offcpu_test_sleep_once). The C library has no
// frame pointers, so the walk from its nanosleep steps over its direct caller: the loop shows
// in every stack through the frame of offcpu_test_sleep_once.
#include <pthread.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

long sleep_usecs = 0;
double run_seconds = 0;

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

extern "C" __attribute__((noinline)) void offcpu_test_sleep_once(const timespec* pause) {
  nanosleep(pause, nullptr);
  // Keeps the call from becoming a jump that would leave this frame out.
  asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void offcpu_test_sleep_loop(double until) {
  timespec pause{sleep_usecs / 1000000, (sleep_usecs % 1000000) * 1000};
  while (now_seconds() < until) offcpu_test_sleep_once(&pause);
  asm volatile("" ::: "memory");
}

namespace {

void* sleeper(void*) {
  prctl(PR_SET_NAME, "offcpu_sleeper", 0, 0, 0);
  offcpu_test_sleep_loop(now_seconds() + run_seconds);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sleeping_threads THREADS SLEEP_USECS SECONDS\n");
    return 2;
  }
  int threads = std::atoi(argv[1]);
  sleep_usecs = std::atol(argv[2]);
  run_seconds = std::atof(argv[3]);
  if (threads <= 0 || sleep_usecs <= 0 || run_seconds <= 0) {
    std::fprintf(stderr, "sleeping_threads: THREADS, SLEEP_USECS and SECONDS must be above 0\n");
    return 2;
  }
  std::vector<pthread_t> ids(static_cast<size_t>(threads));
  for (auto& id : ids)
    if (pthread_create(&id, nullptr, sleeper, nullptr) != 0) {
      std::perror("sleeping_threads: pthread_create");
      return 1;
    }
  for (auto id : ids) pthread_join(id, nullptr);
  return 0;
}
