// Allocation-failure injection: each call runs again and again, failing
// its first, second, third, ... allocation (operator new, and the core's
// Bytes buffers through the hook of this build), until a run completes
// without reaching the failing one. Every run must end in std::bad_alloc,
// which the binding raises as MemoryError, or in the result of an
// undisturbed run: never a crash, a leak (under ASan) or a wrong answer.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "codec/thumbnail.hpp"
#include "common/bytes.hpp"
#include "common/parallel.hpp"
#include "compare/canvas.hpp"
#include "pixel_diff/pixel_diff.hpp"
#include "ssim/ssim.hpp"
#include "test_support.hpp"

namespace {

// Counts down while armed; the allocation that takes it to zero fails.
std::atomic<bool> g_armed{false};
std::atomic<std::int64_t> g_countdown{0};
std::atomic<bool> g_fired{false};

bool fail_this_one() noexcept {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  if (g_countdown.fetch_sub(1, std::memory_order_relaxed) != 1) return false;
  g_fired.store(true, std::memory_order_relaxed);
  return true;
}

void* allocate(std::size_t size) {
  if (fail_this_one()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  if (fail_this_one()) throw std::bad_alloc();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

bool vexmire::alloc_faults::fail_now() noexcept { return fail_this_one(); }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace vexmire {
namespace {

// What a call gave: a digest of its value, or its error's message.
using Digest = std::string;

template <class T>
Digest digest_error(const Result<T>& r) {
  return "error: " + r.error().message();
}

struct Injection {
  std::uint64_t runs = 0;         // runs with a failing allocation
  std::uint64_t allocations = 0;  // allocations of the undisturbed run
};

// Fails allocation 1, 2, 3, ... of `call` until a run completes; every run
// with a failure must throw std::bad_alloc, and the completing run must
// give the undisturbed run's digest. Runs on a pool of two threads.
Injection inject(const std::function<Digest()>& call) {
  tbb::task_arena two(2);
  const Digest expected = two.execute(call);
  Injection out;
  for (std::int64_t n = 1;; ++n) {
    g_fired = false;
    g_countdown = n;
    g_armed = true;
    bool threw = false;
    Digest got;
    try {
      got = two.execute(call);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_armed = false;
    if (!g_fired) {
      EXPECT_FALSE(threw) << "allocation " << n;
      EXPECT_EQ(got, expected) << "allocation " << n;
      out.allocations = static_cast<std::uint64_t>(n - 1);
      return out;
    }
    ++out.runs;
    EXPECT_TRUE(threw) << "allocation " << n << " failed but the call returned " << got;
    if (!threw) return out;
  }
}

std::vector<std::uint8_t> png_of(const RgbaBuffer& image) {
  return encode_png(image.pixels, image.width, image.height).value();
}

// A 512 x 512 pair (the pool's size) with a few differing blocks and an
// anti-aliased edge, and a smaller current image for the canvas paths.
struct Fixture {
  std::vector<std::uint8_t> baseline, current, smaller;
  Fixture() {
    auto base = [](std::uint64_t x, std::uint64_t y) {
      return test::Rgba{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                        static_cast<std::uint8_t>((x * y) >> 4), 255};
    };
    baseline = png_of(test::make_image(512, 512, base));
    current = png_of(test::make_image(512, 512, [&](std::uint64_t x, std::uint64_t y) {
      if ((x / 40 + y / 40) % 5 == 0) return test::Rgba{255, 0, 0, 255};
      return base(x, y);
    }));
    smaller = png_of(test::make_image(300, 520, base));
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

std::string join(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return std::to_string(bytes.size()) + ":" + std::to_string(h);
}

// One pair end to end, as a batch runs it: decode, canvas, then the count
// and the difference image beside SSIM, then the PNG.
Digest pipeline(const std::vector<std::uint8_t>& b, const std::vector<std::uint8_t>& c) {
  auto decoded = decode_png_pair(b, c);
  if (!decoded) return digest_error(decoded);
  auto& [baseline, current] = *decoded;
  auto canvas = normalise_pair(baseline.pixels, baseline.width, baseline.height, current.pixels,
                               current.width, current.height);
  if (!canvas) return digest_error(canvas);
  std::optional<Result<RenderedDiff>> rendered;
  std::optional<Result<double>> score;
  par::fork_join(
      [&] {
        rendered.emplace(render_diff(canvas->baseline, canvas->current, canvas->canvas_width,
                                     canvas->canvas_height, DiffOptions{}));
      },
      [&] {
        score.emplace(ssim_score(canvas->baseline, canvas->current, canvas->canvas_width,
                                 canvas->canvas_height));
      });
  if (!*rendered) return digest_error(*rendered);
  if (!*score) return digest_error(*score);
  auto png = encode_png((*rendered)->pixels, canvas->canvas_width, canvas->canvas_height);
  if (!png) return digest_error(png);
  // Not a stream: a stream swallows the std::bad_alloc of its buffer.
  return std::to_string((*rendered)->count) + " " + std::to_string(**score) + " " + join(*png);
}

TEST(AllocationFailureTest, EveryRunEndsInBadAllocOrTheRightAnswer) {
  const Fixture& f = fixture();
  struct Case {
    const char* name;
    std::function<Digest()> call;
  };
  const Case cases[] = {
      {"decode",
       [&]() -> Digest {
         auto image = decode_png(f.baseline);
         if (!image) return digest_error(image);
         return join(test::to_vector(image->pixels));
       }},
      {"thumbnail",
       [&]() -> Digest {
         auto image = decode_png(f.baseline);
         if (!image) return digest_error(image);
         auto webp = make_thumbnail(image->pixels, image->width, image->height, ThumbnailOptions{});
         if (!webp) return digest_error(webp);
         return join(*webp);
       }},
      {"pair pipeline", [&] { return pipeline(f.baseline, f.smaller); }},
      {"batch of three pairs",
       [&]() -> Digest {
         const std::vector<std::uint8_t>* inputs[3][2] = {
             {&f.baseline, &f.current}, {&f.current, &f.smaller}, {&f.smaller, &f.baseline}};
         std::vector<Digest> out(3);
         par::parallel_for_each(
             3, [&](std::size_t i) { out[i] = pipeline(*inputs[i][0], *inputs[i][1]); });
         return out[0] + "|" + out[1] + "|" + out[2];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Injection result = inject(c.call);
    std::printf("%-24s %6llu allocations, %6llu failing runs\n", c.name,
                static_cast<unsigned long long>(result.allocations),
                static_cast<unsigned long long>(result.runs));
  }
}

}  // namespace
}  // namespace vexmire
