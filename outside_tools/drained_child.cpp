/*
 * Gathers a child's output on a second thread while the owner waits for the process. start()
 * launches the child and then the reader, and read_loop() appends chunks under the mutex until end
 * of stream or a wake on the eventfd, then sets the done flag. wait_and_collect() waits for the
 * process, then for that flag, and joins the reader before it moves the text out.
 */
#include "outside_tools/drained_child.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "outside_tools/fd_io.h"
#include "outside_tools/sys_error.h"

namespace outside {

std::unique_ptr<drained_child> drained_child::start(const std::vector<std::string>& argv, spawn_options opts) {
  opts.out = stream_mode::pipe;
  unique_fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) throw sys_error(errno, "eventfd");
  std::unique_ptr<drained_child> c(new drained_child());
  c->proc_ = child_process::start(argv, opts);
  c->wake_ = std::move(wake);
  // Started last, because read_loop() uses proc_ and wake_ at once. The raw pointer stays valid,
  // as the destructor joins the thread before the members go.
  c->reader_ = std::thread([raw = c.get()] { raw->read_loop(); });
  return c;
}

drained_child::~drained_child() { stop_reading(); }

void drained_child::read_loop() {
  const int out = proc_.output_fd();
  char chunk[65536];
  auto take = [&](ssize_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(chunk, static_cast<size_t>(n));
  };
  for (;;) {
    pollfd fds[2] = {{out, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;  // a signal landed on this thread
      break;
    }
    if (fds[1].revents & POLLIN) {
      // Asked to stop: keep only what is already in the pipe.
      for (;;) {
        pollfd p{out, POLLIN, 0};
        // With a zero timeout, an idle pipe still held open by a descendant ends the drain instead
        // of blocking in the read.
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        ssize_t n = read_some(out, chunk, sizeof chunk);
        if (n <= 0) break;
        take(n);
      }
      break;
    }
    // A hang-up can come without POLLIN; the read then returns 0 and ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read_some(out, chunk, sizeof chunk);
      if (n <= 0) break;  // end of stream
      take(n);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  done_cv_.notify_all();
}

void drained_child::stop_reading() {
  if (!reader_.joinable()) return;
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
  reader_.join();
}

std::string drained_child::wait_and_collect(std::chrono::milliseconds grace) {
  status_ = proc_.wait();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait_for(lock, grace, [this] { return done_; });
  }
  // The mutex must be free here: the reader needs it to finish, and this call joins the reader.
  stop_reading();
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(text_);
}

}  // namespace outside
