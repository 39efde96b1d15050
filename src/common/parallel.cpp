#include "common/parallel.hpp"

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <memory>
#include <mutex>

namespace vexmire::par {
namespace {

std::mutex cap_mutex;
std::unique_ptr<tbb::global_control> cap;

}  // namespace

std::size_t pool_size() {
  const auto threads = static_cast<std::size_t>(tbb::info::default_concurrency());
  return std::min(threads,
                  tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

void limit_pool(std::size_t threads) {
  const std::lock_guard lock(cap_mutex);
  cap.reset();
  if (threads != 0) {
    cap = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                threads);
  }
}

}  // namespace vexmire::par
