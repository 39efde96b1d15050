// The one process-wide work-stealing pool, in the terms the library uses.
//
// This is the only header that names the pool's implementation; everything
// else speaks of fork_join, parallel_chunks, parallel_sum, parallel_map,
// parallel_for_each, and of pixel_chunks / pixel_sum, which alone decide
// whether work over an image is worth the pool. The pool is created on first use with one worker
// per CPU the process may run on, and lives until the process ends. A caller from outside the pool
// blocks until the work is done (and helps with it), or hands the whole call to the pool with
// run_stoppable and waits for it without helping.
//
// Chunk boundaries are fixed multiples of the chunk size, never chosen by
// the scheduler, so any result assembled per chunk is independent of how
// many threads ran and in which order.
//
// Failure: a step either runs all of its work or throws. Exceptions thrown
// by a task (std::bad_alloc, Stopped) reach the step's caller. Every step
// runs in its own isolated task-group context: a failure elsewhere (another
// pair of the same batch, the enclosing step) never cancels it, because a
// cancelled nested step returns normally with part of its work not done, and
// its caller would read results that were never made. The price is that the
// other pairs of a failing batch finish the steps they are in; a batch
// catches each pair's failure as that pair's outcome (compare/), so one
// failing pair costs the others nothing. A step that returns while its
// context was cancelled anyway throws std::logic_error rather than look
// finished.
//
// Stopping: run_stoppable runs one call's work on the pool under a
// StopToken. Every step consults it before each chunk (check_stop), as do
// long serial loops; once set, the remaining chunks are skipped by throwing
// Stopped, which unwinds the call and frees what it holds. Work is never
// killed, and a stopped call is reported as such, never as finished.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexmire {

// Work over images of at least this many pixels is split over the pool;
// smaller work runs on the calling thread.
inline constexpr std::uint64_t PARALLEL_MIN_PIXELS = 262144;

}  // namespace vexmire

namespace vexmire::par {

// ---- stopping ------------------------------------------------------------------

// Thrown inside work whose call was asked to stop; run_stoppable turns it
// into Outcome::stopped. Not a std::exception, so no handler for real
// failures can mistake it for one.
struct Stopped {};

// The stop request of one call; shared by every task of it.
class StopToken {
 public:
  void request() noexcept { stop_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return stop_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
};

namespace detail {
// The token of the call whose work this thread is running, if any. Each
// step hands its caller's token to the tasks it runs. The thread-local
// lives in parallel.cpp, behind these two calls, so that code compiled
// into an extension reads the same one as the core it calls.
const StopToken* current_token() noexcept;
// Makes `token` the current one; returns the one it replaces.
const StopToken* exchange_token(const StopToken* token) noexcept;

class TokenScope {
 public:
  explicit TokenScope(const StopToken* token) noexcept : saved_(exchange_token(token)) {}
  ~TokenScope() { exchange_token(saved_); }
  TokenScope(const TokenScope&) = delete;
  TokenScope& operator=(const TokenScope&) = delete;

 private:
  const StopToken* saved_;
};

[[noreturn]] void throw_cancelled_step();
}  // namespace detail

// Whether the call this thread works for was asked to stop. One call that
// reads a thread-local and, inside a stoppable call, one relaxed load.
inline bool stop_requested() noexcept {
  const StopToken* token = detail::current_token();
  return token != nullptr && token->requested();
}

// Throws Stopped when the call was asked to stop; long serial loops call it
// every few milliseconds of work. Not for code called back from C.
inline void check_stop() {
  if (stop_requested()) throw Stopped{};
}

// ---- steps ---------------------------------------------------------------------

namespace detail {
// Runs `algorithm(context)` in a fresh isolated context, so that nothing
// outside this step can cancel it. A step inside an item (`nested`) also
// runs in an isolated region of the arena: a thread that waits for its
// tasks runs only tasks of this step, never another pair of the enclosing
// batch, so a thread holds at most one pair's working set at a time.
template <class Algorithm>
void isolated(Algorithm&& algorithm, bool nested = true) {
  tbb::task_group_context context(tbb::task_group_context::isolated);
  if (nested) {
    tbb::this_task_arena::isolate([&] { algorithm(context); });
  } else {
    algorithm(context);
  }
  if (context.is_group_execution_cancelled()) throw_cancelled_step();
}

template <class F>
void for_each_index(std::size_t n, F&& body, bool nested) {
  const StopToken* token = current_token();
  isolated(
      [&](tbb::task_group_context& context) {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n, 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
              TokenScope scope(token);
              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                check_stop();
                body(i);
              }
            },
            tbb::simple_partitioner(), context);
      },
      nested);
}
}  // namespace detail

// Runs `first` and `second` as the two halves of one fork-join; both run to
// completion unless one of them throws.
template <class A, class B>
void fork_join(A&& first, B&& second) {
  const StopToken* token = detail::current_token();
  check_stop();
  detail::isolated([&](tbb::task_group_context& context) {
    tbb::parallel_invoke(
        [&] {
          detail::TokenScope scope(token);
          first();
        },
        [&] {
          detail::TokenScope scope(token);
          check_stop();
          second();
        },
        context);
  });
}

// Number of chunks of `chunk` items that cover `n` items.
inline std::uint64_t chunk_count(std::uint64_t n, std::uint64_t chunk) {
  return n == 0 ? 0 : (n - 1) / chunk + 1;
}

// Calls body(i) for every i in [0, n), one index per task, so that uneven
// items (the pairs of a batch) are balanced by work stealing. A thread that
// waits here has finished its items and may take any task of the pool.
template <class F>
void parallel_for_each(std::size_t n, F&& body) {
  detail::for_each_index(n, body, false);
}

// Calls body(begin, end) for the chunks [k*chunk, min(n, (k+1)*chunk)) of
// [0, n), spread over the pool.
template <class F>
void parallel_chunks(std::uint64_t n, std::uint64_t chunk, F&& body) {
  detail::for_each_index(
      chunk_count(n, chunk),
      [&](std::size_t k) {
        const std::uint64_t begin = k * chunk;
        body(begin, std::min(n, begin + chunk));
      },
      true);
}

// Sum of body(begin, end) over the chunks of [0, n). Integer sums only, so
// the order of addition cannot change the result.
template <class F>
std::uint64_t parallel_sum(std::uint64_t n, std::uint64_t chunk, F&& body) {
  std::atomic<std::uint64_t> total{0};
  parallel_chunks(n, chunk, [&](std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t part = body(begin, end);
    if (part != 0) total.fetch_add(part, std::memory_order_relaxed);
  });
  return total.load(std::memory_order_relaxed);
}

// out[i] = f(i) for every i in [0, n), in index order.
template <class F>
auto parallel_map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using T = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<T>> slots(n);
  const StopToken* token = detail::current_token();
  detail::isolated([&](tbb::task_group_context& context) {
    tbb::parallel_for(
        std::size_t{0}, n,
        [&](std::size_t i) {
          detail::TokenScope scope(token);
          check_stop();
          slots[i].emplace(f(i));
        },
        context);
  });
  std::vector<T> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(slot.value()));
  return out;
}

// Calls body(begin, end) for the chunks of [0, n): in chunk order on the
// calling thread when the work covers fewer than PARALLEL_MIN_PIXELS
// `pixels`, otherwise spread over the pool. The one serial-or-parallel
// decision of the library.
template <class F>
void pixel_chunks(std::uint64_t pixels, std::uint64_t n, std::uint64_t chunk, F&& body) {
  // An empty image may declare 2^61 rows; none of them has a pixel.
  if (pixels == 0) return;
  if (pixels >= PARALLEL_MIN_PIXELS) return parallel_chunks(n, chunk, body);
  for (std::uint64_t begin = 0; begin < n; begin += chunk) {
    check_stop();
    body(begin, std::min(n, begin + chunk));
  }
}

// Sum of body(begin, end) over the chunks of [0, n), run as pixel_chunks
// runs them. Integer sums only, so the order of addition cannot matter.
template <class F>
std::uint64_t pixel_sum(std::uint64_t pixels, std::uint64_t n, std::uint64_t chunk, F&& body) {
  if (pixels >= PARALLEL_MIN_PIXELS) return parallel_sum(n, chunk, body);
  std::uint64_t total = 0;
  pixel_chunks(pixels, n, chunk, [&](std::uint64_t b, std::uint64_t e) { total += body(b, e); });
  return total;
}

// Number of threads the pool runs work on.
std::size_t pool_size();

// Caps the threads the pool runs work on at `threads` from now on, for
// the whole process (several test processes on one machine each take a
// share); 0 lifts the cap.
void limit_pool(std::size_t threads);

// ---- whole calls on the pool -----------------------------------------------------

enum class Outcome : std::uint8_t {
  finished,  // the work ran to its end (or threw, which run_stoppable rethrows)
  stopped,   // poll() asked to stop; the work has drained and its result is void
};

// The pool could not take the work (it could not start its threads). The
// work has not run and never will.
class PoolUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How often a waiting caller wakes to call poll().
inline constexpr std::chrono::milliseconds POLL_PERIOD{20};

// Runs work() on the pool under a fresh StopToken while the calling thread
// waits without helping, waking every POLL_PERIOD to call poll(). When
// poll() returns true, the token is set, the work drains (every task has
// ended and unwound) and `stopped` is returned. Otherwise returns `finished`
// once the work has ended, rethrowing what it threw. Throws PoolUnavailable
// when the pool cannot take the work; the pool's arena has a slot for
// every CPU, all open to workers, so the machine's cores all work although
// the caller does not.
Outcome run_stoppable(const std::function<void()>& work, const std::function<bool()>& poll);

}  // namespace vexmire::par
