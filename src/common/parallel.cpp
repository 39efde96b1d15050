#include "common/parallel.hpp"

#include <tbb/info.h>

namespace vexmire::par {

std::size_t pool_size() { return static_cast<std::size_t>(tbb::info::default_concurrency()); }

}  // namespace vexmire::par
