// Makes a known number of system calls, in a thread named "caller": 1000 getppid, 10 open of a
// file that does not exist (each failing) and 3 nanosleep of 1 ms, then ends.
//   counted_calls [START_FILE]
// With START_FILE it first waits (polling with poll() and access(), in the main thread) until
// that file exists, so that a counter attached to the running process sees every one of the
// calls.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace {

void* make_calls(void*) {
  prctl(PR_SET_NAME, "caller", 0, 0, 0);
  for (int i = 0; i < 1000; ++i) syscall(SYS_getppid);
  for (int i = 0; i < 10; ++i) open("/nonexistent/counted_calls", O_RDONLY);
  timespec pause{0, 1000000};
  for (int i = 0; i < 3; ++i) nanosleep(&pause, nullptr);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    while (access(argv[1], F_OK) != 0) poll(nullptr, 0, 10);
  }
  pthread_t caller;
  if (pthread_create(&caller, nullptr, make_calls, nullptr) != 0) return 1;
  pthread_join(caller, nullptr);
  return 0;
}
