/*
 * Hands one job at a time to a fixed set of threads. run_erased stores the job and the number of
 * workers, then raises generation_; a worker sees the new number, runs the job and lowers
 * unfinished_, on which the caller waits after its own share. There is one slot for the job, so
 * run must not be called again, from a job or another thread, before it returns.
 */
#include "thread_team.h"

#include <cstdlib>
#include <string>

#include "error.h"

namespace zornak {

namespace {

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

constexpr int spins_before_sleeping = 20000;

}  // namespace

thread_team::thread_team(int size) : size_(size < 1 ? 1 : size), errors_(static_cast<size_t>(size_)) {
  for (int member = 1; member < size_; ++member) workers_.emplace_back([this, member] { work(member); });
}

thread_team::~thread_team() {
  // Must be set before generation_ changes: a worker that woke without seeing it would go on to
  // run a job.
  stopping_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void thread_team::run_member(int member) {
  try {
    // An exception leaving a worker thread would end the program, so it is kept for the caller.
    function_(context_, member);
  } catch (...) {
    errors_[static_cast<size_t>(member)] = std::current_exception();
  }
}

void thread_team::run_erased(job_function function, void* context) {
  if (size_ == 1) {
    function(context, 0);
    return;
  }
  function_ = function;
  context_ = context;
  unfinished_.store(size_ - 1, std::memory_order_relaxed);
  // The release pairs with the acquire load in work, so a worker that sees the new number also
  // sees the job and count stored above.
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  run_member(0);
  for (int spin = 0; unfinished_.load(std::memory_order_acquire) != 0; ++spin) {
    if (spin < spins_before_sleeping) {
      pause();
    } else {
      const int left = unfinished_.load(std::memory_order_acquire);
      if (left != 0) unfinished_.wait(left, std::memory_order_acquire);
    }
  }
  for (std::exception_ptr& error : errors_) {
    if (error) {
      std::exception_ptr first = error;
      for (std::exception_ptr& e : errors_) e = nullptr;
      std::rethrow_exception(first);
    }
  }
}

void thread_team::work(int member) {
  // generation_ starts at 0 too, so a worker that starts late still finds the first job.
  unsigned seen = 0;
  for (;;) {
    for (int spin = 0; generation_.load(std::memory_order_acquire) == seen; ++spin) {
      if (spin < spins_before_sleeping) {
        pause();
      } else {
        generation_.wait(seen, std::memory_order_acquire);
      }
    }
    seen = generation_.load(std::memory_order_acquire);
    if (stopping_.load()) return;
    run_member(member);
    if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) unfinished_.notify_one();
  }
}

int threads_from_environment() {
  const char* text = std::getenv("ZORNAK_THREADS");
  if (text == nullptr || *text == '\0') {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
  }
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 1024) {
    fail(format_message("71. ERROR ZORNAK_THREADS is %s but must be a whole number from 1 to 1024..\n", text));
  }
  return static_cast<int>(value);
}

column_range share_of(int count, int member, int members) {
  // Blocks of 8, rounded up. For 20 columns and 2 members there are 3 blocks, and the ranges are
  // [0, 8) and [8, 20), the last edge cut to count. With more members than blocks some ranges are
  // empty.
  const int chunks = (count + 7) / 8;
  auto edge = [&](int k) {
    const int chunk = static_cast<int>(static_cast<long>(chunks) * k / members);
    return chunk * 8 < count ? chunk * 8 : count;
  };
  return {edge(member), edge(member + 1)};
}

}  // namespace zornak
