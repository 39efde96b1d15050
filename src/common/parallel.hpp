// The one process-wide work-stealing pool, in the terms the library uses.
//
// This is the only header that names the pool's implementation; everything
// else speaks of fork_join, parallel_chunks, parallel_sum, parallel_map,
// parallel_for_each, and of pixel_chunks / pixel_sum, which alone decide
// whether work over an image is worth the pool. The pool is created on first use with one worker
// per CPU the process may run on, and lives until the process ends. A caller from outside the pool
// blocks until the work is done (and helps with it).
//
// Chunk boundaries are fixed multiples of the chunk size, never chosen by
// the scheduler, so any result assembled per chunk is independent of how
// many threads ran and in which order. Exceptions thrown by a task
// (std::bad_alloc) reach the caller.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexmire {

// Work over images of at least this many pixels is split over the pool;
// smaller work runs on the calling thread.
inline constexpr std::uint64_t PARALLEL_MIN_PIXELS = 262144;

}  // namespace vexmire

namespace vexmire::par {

// Runs `first` and `second` as the two halves of one fork-join; both always
// run to completion.
template <class A, class B>
void fork_join(A&& first, B&& second) {
  tbb::parallel_invoke(std::forward<A>(first), std::forward<B>(second));
}

// Number of chunks of `chunk` items that cover `n` items.
inline std::uint64_t chunk_count(std::uint64_t n, std::uint64_t chunk) {
  return n == 0 ? 0 : (n - 1) / chunk + 1;
}

// Calls body(begin, end) for the chunks [k*chunk, min(n, (k+1)*chunk)) of
// [0, n), spread over the pool.
template <class F>
void parallel_chunks(std::uint64_t n, std::uint64_t chunk, F&& body) {
  const std::uint64_t chunks = chunk_count(n, chunk);
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, chunks, 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t k = r.begin(); k != r.end(); ++k) {
          const std::uint64_t begin = k * chunk;
          body(begin, std::min(n, begin + chunk));
        }
      },
      tbb::simple_partitioner());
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
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { slots[i].emplace(f(i)); });
  std::vector<T> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// Calls body(i) for every i in [0, n), one index per task, so that uneven
// items (the pairs of a batch) are balanced by work stealing.
template <class F>
void parallel_for_each(std::size_t n, F&& body) {
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
      },
      tbb::simple_partitioner());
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
  for (std::uint64_t begin = 0; begin < n; begin += chunk) body(begin, std::min(n, begin + chunk));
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

}  // namespace vexmire::par
