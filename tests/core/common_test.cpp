/*
 * Tests for the shared helpers: the fixed texts of CompareError, the 2^62 pixel-count limit, and
 * the par layer of chunked loops, maps, fork-join and batches. Most of the tests are about
 * cancellation through run_stoppable. A poll supplied by the caller can ask the work to stop, and
 * par::check_stop and the parallel helpers then skip what is left. The tests check that the work
 * has drained before run_stoppable returns or its caller's frames unwind. The threaded tests use
 * sleeps and spin-waits with time limits, so a broken guarantee shows up as a wrong count rather
 * than a hang.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <numeric>
#include <thread>

#include "common/checked.hpp"
#include "common/compare_error.hpp"
#include "common/parallel.hpp"

namespace vexmire {
namespace {

// Each factory's message() must equal the exact text, so any change to the wording has to be
// mirrored here and in anything that matches these strings.
TEST(CompareErrorTest, MessagesAreTheFixedTexts) {
  struct Case {
    CompareError error;
    const char* message;
  };
  const Case cases[] = {
      {CompareError::decode_png("bad signature"), "failed to decode PNG: bad signature"},
      {CompareError::encode_png("zero width"), "failed to encode PNG: zero width"},
      {CompareError::invalid_buffer_length(400, 399, 10, 10),
       "invalid RGBA buffer length: expected 400 bytes for 10x10, got 399"},
      {CompareError::dimensions_overflow(), "image dimensions overflowed"},
      {CompareError::invalid_argument("thumbnail max_width must be > 0"),
       "thumbnail max_width must be > 0"},
      {CompareError::source_larger_than_target(), "source image is larger than target size"},
      {CompareError::dimension_too_large("width"), "image width is too large"},
      {CompareError::resize_failed("x"), "failed to resize image: x"},
      {CompareError::alignment_failed(), "images could not be row-aligned"},
      {CompareError::foreign_alignment(), "alignment does not belong to this image pair"},
      {CompareError::encode_webp("y"), "failed to encode WebP: y"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// The cases cover a zero side (0 pixels), the largest accepted product, 2^30·2^31 = 2^61, and
// 2^31·2^31 = 2^62, which is the first power refused. 2^32·2^32 = 2^64 would wrap a 64-bit product
// to 0, and it must be refused too rather than read as zero.
TEST(CheckedTest, PixelCountStaysBelowTwoToTheSixtyTwo) {
  EXPECT_EQ(pixel_count(0, 5), 0u);
  EXPECT_EQ(pixel_count(1u << 30, 1u << 31), std::uint64_t{1} << 61);
  EXPECT_EQ(pixel_count(std::uint64_t{1} << 31, std::uint64_t{1} << 31), std::nullopt);
  EXPECT_EQ(pixel_count(std::uint64_t{1} << 32, std::uint64_t{1} << 32), std::nullopt);
}

TEST(ParallelTest, ChunksCoverTheRangeOnceAndMapKeepsOrder) {
  // 10007 is not a multiple of the grain of 64, so the last chunk is a partial one. The counters
  // are atomic because chunks run on different threads, and each index must be hit exactly once.
  std::vector<std::atomic<int>> hits(10007);
  par::parallel_chunks(hits.size(), 64, [&](std::uint64_t b, std::uint64_t e) {
    for (auto i = b; i < e; ++i) hits[i]++;
  });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  // Summing each chunk's length must give back the whole range, so no chunk is dropped or repeated
  // when the grain is 100.
  EXPECT_EQ(par::parallel_sum(10007, 100, [](std::uint64_t b, std::uint64_t e) { return e - b; }),
            10007u);
  // parallel_map must put result i at index i whatever order the tasks run in.
  auto squares = par::parallel_map(1000, [](std::size_t i) { return i * i; });
  for (std::size_t i = 0; i < squares.size(); ++i) EXPECT_EQ(squares[i], i * i);
}

// One pair of a batch fails while another pair's nested steps are running:
// the nested steps must still run every chunk (or throw), never return early
// as if finished.
TEST(ParallelTest, NestedStepsOfAFailingBatchRunInFull) {
  // nested_running lets the failing task wait until the other task's nested work has really
  // started, so that the throw lands in the middle of it.
  std::atomic<bool> nested_running{false};
  std::atomic<int> short_steps{0};
  // fail_soon waits at most two seconds for the nested work, then throws bad_alloc either way, so
  // the test cannot hang.
  auto fail_soon = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!nested_running.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    throw std::bad_alloc();
  };
  auto nested = [&] {
    for (int round = 0; round < 20; ++round) {
      std::atomic<int> chunks{0};
      // There are 32 chunks of grain 1, each taking about 200 µs, so the failure of the sibling
      // task arrives while chunks are still pending. Every missing chunk adds to short_steps.
      par::parallel_chunks(32, 1, [&](std::uint64_t, std::uint64_t) {
        nested_running.store(true);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        chunks++;
      });
      if (chunks.load() != 32) short_steps++;
      int halves = 0;
      par::fork_join([&] { ++halves; }, [&] { ++halves; });
      if (halves != 2) short_steps++;
      // Each element is a vector of four copies of its index, so a slot that was skipped or left
      // default-built fails the size or value check.
      auto squares =
          par::parallel_map(16, [](std::size_t i) { return std::vector<std::size_t>(4, i); });
      for (std::size_t i = 0; i < squares.size(); ++i) {
        if (squares[i].size() != 4 || squares[i][0] != i) short_steps++;
      }
    }
  };
  // Task 0 throws and task 1 runs all 20 rounds of nested work. The batch must pass the bad_alloc
  // on, and no nested step may have come back short.
  EXPECT_THROW(par::parallel_for_each(2,
                                      [&](std::size_t i) {
                                        if (i == 0) fail_soon();
                                        nested();
                                      }),
               std::bad_alloc);
  EXPECT_EQ(short_steps.load(), 0);
}

TEST(StoppableTest, FinishedWorkReturnsAndItsExceptionsReachTheCaller) {
  std::uint64_t sum = 0;
  // A poll that never asks to stop, so the work must run to the end.
  auto never = [] { return false; };
  EXPECT_EQ(par::run_stoppable(
                [&] {
                  // 1000003 is not a multiple of 1000, so a partial last chunk has to be counted
                  // too.
                  sum = par::parallel_sum(1000003, 1000,
                                          [](std::uint64_t b, std::uint64_t e) { return e - b; });
                },
                never),
            par::Outcome::finished);
  EXPECT_EQ(sum, 1000003u);
  EXPECT_THROW(par::run_stoppable([] { throw std::bad_alloc(); }, never), std::bad_alloc);
  // Once run_stoppable has returned, no stop request may linger for code that runs afterwards.
  EXPECT_FALSE(par::stop_requested());
  EXPECT_NO_THROW(par::check_stop());
}

// The caller does not help, so the call's arena must give every CPU a
// worker: as many tasks as CPUs must all be running at once.
TEST(StoppableTest, EveryCpuWorksWhileTheCallerWaits) {
  // One task per CPU. Each task spins until all of them have arrived, so the barrier can only be
  // met if every CPU has a worker at the same time.
  const std::size_t cpus = par::pool_size();
  std::atomic<std::size_t> arrived{0};
  std::atomic<bool> all_met{true};
  par::run_stoppable(
      [&] {
        par::parallel_for_each(cpus, [&](std::size_t) {
          arrived++;
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (arrived.load() < cpus) {
            // The five-second limit turns a missing worker into a failed expectation instead of a
            // deadlock.
            if (std::chrono::steady_clock::now() > until) {
              all_met = false;
              return;
            }
            std::this_thread::yield();
          }
        });
      },
      [] { return false; });
  EXPECT_TRUE(all_met.load());
}

// A stop request skips the remaining chunks of nested and serial work,
// unwinds, and returns only once nothing of the call runs any more.
TEST(StoppableTest, StopSkipsTheRestAndDrainsBeforeReturning) {
  struct Case {
    const char* name;
    std::function<void(std::atomic<int>&)> work;
  };
  // Each call sleeps 2 ms, so 4000 calls would take about 8 s. The two-second bound can therefore
  // only hold if the stop skips most of them.
  auto slow = [](std::atomic<int>& done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    done++;
  };
  const Case cases[] = {
      {"chunks in a batch",
       [&](std::atomic<int>& done) {
         // Four tasks of 1000 chunks each make 4000 slow calls in all, matching the 4000
         // iterations of the serial case.
         par::parallel_for_each(4, [&](std::size_t) {
           par::parallel_chunks(1000, 1, [&](std::uint64_t, std::uint64_t) { slow(done); });
         });
       }},
      {"a serial loop",
       [&](std::atomic<int>& done) {
         for (int i = 0; i < 4000; ++i) {
           // A serial loop only sees the stop through this explicit check.
           par::check_stop();
           slow(done);
         }
       }},
      {"a map under a fork-join",
       [&](std::atomic<int>& done) {
         par::fork_join(
             [&] { par::parallel_map(2000, [&](std::size_t i) { return slow(done), i; }); },
             [&] { par::pixel_chunks(1, 2000, 1, [&](auto, auto) { slow(done); }); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> done{0};
    int polls = 0;
    const auto start = std::chrono::steady_clock::now();
    const par::Outcome outcome =
        par::run_stoppable([&] { c.work(done); }, [&] { return ++polls == 3; });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome, par::Outcome::stopped);
    EXPECT_LT(took, std::chrono::seconds(2));
    // More than zero calls shows that the work started, and fewer than 4000 shows that the rest
    // was skipped.
    const int at_return = done.load();
    EXPECT_GT(at_return, 0);
    EXPECT_LT(at_return, 4000);
    // If anything of the call were still running after return, done would go on rising during this
    // 20 ms pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.load(), at_return);
  }
}

// A poll that ends its thread (as CPython ends a thread that takes the lock
// back while the interpreter finalises) stops the work, which reads the
// caller's frames, and lets it drain before those frames unwind; the
// unwinding then goes on to end the thread, and the process carries on.
TEST(StoppableTest, AThreadEndedInAPollDrainsTheWorkBeforeItsFramesUnwind) {
  // The unwinding of the thread records these fields. They live outside the thread so that the
  // joining test can read them.
  struct Shared {
    std::atomic<int> done{0};
    std::atomic<bool> work_over{false};
    bool over_when_unwound = false;
    int done_when_unwound = -1;
    bool returned = false;
  } shared;
  // A lambda with no captures converts to the plain function pointer that pthread_create needs.
  auto thread = [](void* arg) -> void* {
    Shared& s = *static_cast<Shared*>(arg);
    // Unwound's destructor runs as pthread_exit unwinds this frame, and it records whether the
    // work had already ended by then.
    struct Unwound {
      Shared& s;
      ~Unwound() {
        s.over_when_unwound = s.work_over.load();
        s.done_when_unwound = s.done.load();
      }
    } unwound{s};
    par::run_stoppable(
        [&] {
          // Over is destroyed when the work's own frame unwinds, so work_over shows that the work
          // ended first.
          struct Over {
            Shared& s;
            ~Over() { s.work_over = true; }
          } over{s};
          for (int i = 0; i < 4000; ++i) {
            par::check_stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            s.done++;
          }
        },
        [] {
          // pthread_exit never returns, so return false is never reached and run_stoppable never
          // returns normally.
          pthread_exit(nullptr);
          return false;
        });
    s.returned = true;
    return nullptr;
  };
  pthread_t id;
  ASSERT_EQ(pthread_create(&id, nullptr, thread, &shared), 0);
  ASSERT_EQ(pthread_join(id, nullptr), 0);
  // returned stays false because the thread ended inside the poll and never got past
  // run_stoppable.
  EXPECT_FALSE(shared.returned);
  EXPECT_TRUE(shared.over_when_unwound);
  EXPECT_LT(shared.done_when_unwound, 4000);
  // If no work is still going on, done stays at the value it had when the frames unwound.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(shared.done.load(), shared.done_when_unwound);
}

}  // namespace
}  // namespace vexmire
