// A persistent team of threads that share the chunks of one job at a time:
// the calling thread takes chunks too, the others wait between jobs (spinning
// briefly, then sleeping), so handing out a job costs well under a
// microsecond and no thread is created per job. Chunks are claimed one by
// one, so a member the system has not scheduled yet delays nobody: the others
// take its chunks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace zornak {

class thread_team {
 public:
  explicit thread_team(int size);  // size >= 1 members, the caller included
  ~thread_team();
  thread_team(const thread_team&) = delete;
  thread_team& operator=(const thread_team&) = delete;

  int size() const { return size_; }

  // Runs job(chunk) for chunk = 0..chunks-1, each exactly once, on whichever
  // member claims it, and returns when all are done. When chunks fail, the
  // exception of the lowest failing chunk is rethrown here.
  template <class Job>
  void run(int chunks, Job&& job) {
    run_erased(
        chunks, [](void* context, int chunk) { (*static_cast<std::remove_reference_t<Job>*>(context))(chunk); }, &job);
  }

 private:
  using job_function = void (*)(void*, int);
  void run_erased(int chunks, job_function function, void* context);
  void work();
  // Claims and runs chunks of job `generation` until none is left.
  void take_chunks(std::uint32_t generation);

  int size_;
  std::vector<std::thread> workers_;
  // The job: written before its generation is published, after the last
  // job was closed (run_erased).
  job_function function_ = nullptr;
  void* context_ = nullptr;
  std::atomic<int> chunks_{0};
  // High half: the job's generation; low half: its next unclaimed chunk.
  std::atomic<std::uint64_t> next_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> stopping_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;
  int error_chunk_ = 0;
};

// The threads to use: ZORNAK_THREADS when set (a positive integer), otherwise
// every core. Throws fatal_error with message 71 for any other value.
[[nodiscard]] int threads_from_environment();

// Part `part` of `parts` of the range [0, count): contiguous, split on
// multiples of 8 where it can be.
struct column_range {
  int first = 0;
  int last = 0;
};
[[nodiscard]] column_range share_of(int count, int part, int parts);

// The work (in multiply-adds) below which a job stays on the calling thread:
// handing it to a team would cost more than it saves. The two sizes of job:
// one layer of one state (a pass, an energy sum), and one layer of a block of
// states (the block passes, the batch statistics).
constexpr long smallest_shared_layer = 16384;
constexpr long smallest_shared_block = 65536;

// Runs part(first, last) over the range [0, count): on the calling thread
// alone when there is no team or the work (in multiply-adds) is below
// smallest_shared, otherwise in pieces of about `piece` elements that the
// team's members claim. Each element is done by exactly one call.
template <class Part>
void share_range(thread_team* team, int count, long work, long smallest_shared, int piece, Part&& part) {
  if (team == nullptr || team->size() == 1 || work < smallest_shared || count < 16) {
    part(0, count);
    return;
  }
  const int pieces = count / piece > 2 ? count / piece : 2;
  team->run(pieces, [&](int k) {
    const column_range share = share_of(count, k, pieces);
    part(share.first, share.last);
  });
}

}  // namespace zornak
