// A persistent team of threads that run one job on every member at once: the
// calling thread is member 0, the others wait between jobs (spinning briefly,
// then sleeping), so handing out a job costs well under a microsecond and no
// thread is created per job.
#pragma once

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace zornak {

class thread_team {
 public:
  explicit thread_team(int size);  // size >= 1 members, the caller included
  ~thread_team();
  thread_team(const thread_team&) = delete;
  thread_team& operator=(const thread_team&) = delete;

  int size() const { return size_; }

  // Runs job(member) for every member and returns when all are done. An
  // exception of a member is rethrown here, the lowest member's first.
  template <class Job>
  void run(Job&& job) {
    run_erased([](void* context, int member) { (*static_cast<Job*>(context))(member); }, &job);
  }

 private:
  using job_function = void (*)(void*, int);
  void run_erased(job_function function, void* context);
  void work(int member);
  void run_member(int member);

  int size_;
  std::vector<std::thread> workers_;
  std::vector<std::exception_ptr> errors_;
  job_function function_ = nullptr;
  void* context_ = nullptr;
  std::atomic<unsigned> generation_{0};
  std::atomic<int> unfinished_{0};
  std::atomic<bool> stopping_{false};
};

// The threads to use: ZORNAK_THREADS when set (a positive integer), otherwise
// every core. Throws fatal_error with message 71 for any other value.
[[nodiscard]] int threads_from_environment();

// The columns [first, last) of `count` that member `member` of `members`
// takes: contiguous ranges, split on multiples of 8 where they can be.
struct column_range {
  int first = 0;
  int last = 0;
};
[[nodiscard]] column_range share_of(int count, int member, int members);

}  // namespace zornak
