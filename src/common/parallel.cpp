#include "common/parallel.hpp"

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vexmire::par {
namespace {

std::mutex cap_mutex;
std::unique_ptr<tbb::global_control> cap;

}  // namespace

namespace detail {
namespace {
thread_local const StopToken* g_token = nullptr;
}  // namespace

const StopToken* current_token() noexcept { return g_token; }
const StopToken* exchange_token(const StopToken* token) noexcept {
  return std::exchange(g_token, token);
}

void throw_cancelled_step() {
  throw std::logic_error("a parallel step was cancelled before it ran all of its work");
}
}  // namespace detail

namespace {

// The arena that whole calls are enqueued into: one slot per CPU, none kept
// for a caller. TBB starts one worker fewer than the CPUs by default,
// counting on the caller to help; raising the limit by one gives every slot
// a worker. Both live until the process ends.
tbb::task_arena& call_arena() {
  static tbb::task_arena* arena = [] {
    const int cpus = tbb::info::default_concurrency();
    static auto* limit = new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                                 static_cast<std::size_t>(cpus) + 1);
    (void)limit;
    return new tbb::task_arena(cpus, 0);
  }();
  return *arena;
}

// What the caller and the enqueued task share; the task holds it too, so
// that a task that starts after its caller gave up finds `abandoned`.
struct Call {
  explicit Call(const std::function<void()>& w) : work(w) {}
  const std::function<void()>& work;  // valid while the caller waits
  StopToken token;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool started = false;
  bool abandoned = false;
  bool ended = false;
  std::exception_ptr error;
};

void run_task(const std::shared_ptr<Call>& call) {
  {
    std::lock_guard lock(call->mutex);
    if (call->abandoned) return;
    call->started = true;
  }
  try {
    detail::TokenScope scope(&call->token);
    call->work();
  } catch (...) {
    call->error = std::current_exception();
  }
  std::lock_guard lock(call->mutex);
  call->ended = true;
  call->ended_cv.notify_all();
}

}  // namespace

// Whole calls run on workers while their caller waits without helping (see
// call_arena), so the pool's threads are the allowed parallelism less one.
std::size_t pool_size() {
  call_arena();
  const auto threads = static_cast<std::size_t>(tbb::info::default_concurrency());
  const std::size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<std::size_t>(1, std::min(threads, allowed - 1));
}

void limit_pool(std::size_t threads) {
  call_arena();
  const std::lock_guard lock(cap_mutex);
  cap.reset();
  if (threads != 0) {
    cap = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                threads + 1);
  }
}

Outcome run_stoppable(const std::function<void()>& work, const std::function<bool()>& poll) {
  auto call = std::make_shared<Call>(work);
  try {
    call_arena().enqueue([call] { run_task(call); });
  } catch (...) {
    // The task may sit in the arena's queue although enqueueing failed
    // (the pool could not start a thread); unless a worker already took it,
    // it must never touch the caller's state.
    std::lock_guard lock(call->mutex);
    if (!call->started) {
      call->abandoned = true;
      try {
        throw;
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        throw PoolUnavailable(std::string("the thread pool could not start: ") + e.what());
      }
    }
  }
  std::unique_lock lock(call->mutex);
  bool stop = false;
  while (!call->ended) {
    if (call->ended_cv.wait_for(lock, POLL_PERIOD, [&] { return call->ended; })) break;
    lock.unlock();
    try {
      stop = poll();
    } catch (...) {
      stop = true;
    }
    lock.lock();
    if (stop) {
      call->token.request();
      call->ended_cv.wait(lock, [&] { return call->ended; });
    }
  }
  if (stop) return Outcome::stopped;
  if (call->error) {
    try {
      std::rethrow_exception(call->error);
    } catch (const Stopped&) {
      // Only this call's token stops its work, and only after poll() asked.
      throw std::logic_error("work stopped without a stop request");
    }
  }
  return Outcome::finished;
}

}  // namespace vexmire::par
