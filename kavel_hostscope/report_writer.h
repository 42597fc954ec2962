// One form of a kavel_hostscope report (a text table, CSV, JSON lines, a picture), handed the
// analyser's own data: the task records of sched, each sample of process, each collection of
// network. The analyser chooses its writers once from its options and gives every one of them
// the same data; only a writer makes text of it, in its own form, so that no form is made from
// another's text. A writer may keep what it is given until finish(), the end of the run, when a
// picture is drawn or a file put in place.
//
// Writers are function objects rather than a class each: a form of one analyser is a few lines
// over its render functions, which the tests check directly.
#pragma once

#include <functional>
#include <utility>
#include <vector>

template <class Data>
class report_writer {
 public:
  using write_fn = std::function<void(const Data&)>;
  using finish_fn = std::function<void()>;

  explicit report_writer(write_fn write, finish_fn finish = {})
      : write_(std::move(write)), finish_(std::move(finish)) {}

  void write(const Data& data) const { write_(data); }
  void finish() const {
    if (finish_) finish_();
  }

 private:
  write_fn write_;
  finish_fn finish_;
};

template <class Data>
using report_writers = std::vector<report_writer<Data>>;

// Hands `data` to each writer, in the order they were chosen.
template <class Data>
void write_all(const report_writers<Data>& writers, const Data& data) {
  for (const auto& w : writers) w.write(data);
}

template <class Data>
void finish_all(const report_writers<Data>& writers) {
  for (const auto& w : writers) w.finish();
}
