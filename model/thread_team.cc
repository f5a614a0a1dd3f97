#include "model/thread_team.h"

#include <cstdlib>
#include <string>

#include "core/error.h"

namespace zornak {

namespace {

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

constexpr int spins_before_sleeping = 4000;

constexpr std::uint64_t pack(std::uint32_t generation, std::uint32_t chunk) {
  return (static_cast<std::uint64_t>(generation) << 32) | chunk;
}
constexpr std::uint32_t generation_of(std::uint64_t packed) { return static_cast<std::uint32_t>(packed >> 32); }
constexpr std::uint32_t chunk_of(std::uint64_t packed) { return static_cast<std::uint32_t>(packed); }
// The chunk part of a job that takes no more claims: above every count.
constexpr std::uint32_t closed = 0xffffffffu;

}  // namespace

thread_team::thread_team(int size) : size_(size < 1 ? 1 : size) {
  for (int member = 1; member < size_; ++member) workers_.emplace_back([this] { work(); });
}

thread_team::~thread_team() {
  stopping_.store(true);
  next_.fetch_add(pack(1, 0));  // a new generation wakes every worker
  next_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void thread_team::take_chunks(std::uint32_t generation) {
  std::uint64_t seen = next_.load(std::memory_order_acquire);
  for (;;) {
    // A count of the next job means that this one was closed after `seen`
    // was read (run_erased), so the claim below fails.
    const auto chunks = static_cast<std::uint32_t>(chunks_.load(std::memory_order_acquire));
    if (generation_of(seen) != generation || chunk_of(seen) >= chunks) return;
    if (!next_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    const int chunk = static_cast<int>(chunk_of(seen));
    try {
      function_(context_, chunk);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex_);
      if (!error_ || chunk < error_chunk_) {
        error_ = std::current_exception();
        error_chunk_ = chunk;
      }
    }
    done_.fetch_add(1, std::memory_order_acq_rel);
    seen = next_.load(std::memory_order_acquire);
  }
}

void thread_team::run_erased(int chunks, job_function function, void* context) {
  if (chunks <= 0) return;
  if (size_ == 1 || chunks == 1) {
    for (int chunk = 0; chunk < chunks; ++chunk) function(context, chunk);
    return;
  }
  // Close the last job before its fields change. A member can still be in
  // take_chunks for it, holding next_ as the last claim left it (every chunk
  // claimed); compared with the new, larger count, that value would let it
  // claim a chunk that the last job does not have: it would run a chunk of
  // this job a second time, beside its owner, and count it in done_ once too
  // often, so that this call returns before its chunks are done or, when the
  // count passes `chunks`, waits for ever. Closed, next_ no longer equals what
  // the member holds, and a member that reads the new count (acquire) also
  // sees the closed value, so its claim fails.
  const std::uint32_t last = generation_of(next_.load(std::memory_order_relaxed));
  next_.store(pack(last, closed), std::memory_order_relaxed);
  function_ = function;
  context_ = context;
  chunks_.store(chunks, std::memory_order_release);
  done_.store(0, std::memory_order_relaxed);
  next_.store(pack(last + 1, 0), std::memory_order_release);
  next_.notify_all();
  take_chunks(last + 1);
  while (done_.load(std::memory_order_acquire) != chunks) pause();  // chunks claimed by others are running
  if (error_) {
    std::exception_ptr first = error_;
    error_ = nullptr;
    std::rethrow_exception(first);
  }
}

void thread_team::work() {
  std::uint32_t finished = 0;  // the last generation this worker took part in
  for (;;) {
    std::uint64_t seen = next_.load(std::memory_order_acquire);
    for (int spin = 0; generation_of(seen) == finished; ++spin) {
      if (spin < spins_before_sleeping) {
        pause();
      } else {
        next_.wait(seen, std::memory_order_acquire);
      }
      seen = next_.load(std::memory_order_acquire);
    }
    if (stopping_.load()) return;
    finished = generation_of(seen);
    take_chunks(finished);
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

column_range share_of(int count, int part, int parts) {
  const int chunks = (count + 7) / 8;
  auto edge = [&](int k) {
    const int chunk = static_cast<int>(static_cast<long>(chunks) * k / parts);
    return chunk * 8 < count ? chunk * 8 : count;
  };
  return {edge(part), edge(part + 1)};
}

}  // namespace zornak
