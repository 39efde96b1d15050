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
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "common/bytes.hpp"
#include "compare/compare.hpp"
#include "test_support.hpp"
#include "verdict/verdict.hpp"

namespace {

// Counts down while armed; the allocation that takes it to zero fails.
std::atomic<bool> g_armed{false};
std::atomic<std::int64_t> g_countdown{0};
std::atomic<bool> g_fired{false};
// The failed allocation was a nothrow one, which its caller may survive
// (std::stable_sort falls back to sorting in place).
std::atomic<bool> g_fired_nothrow{false};

bool fail_this_one(bool nothrow = false) noexcept {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  if (g_countdown.fetch_sub(1, std::memory_order_relaxed) != 1) return false;
  g_fired_nothrow.store(nothrow, std::memory_order_relaxed);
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
  return fail_this_one(true) ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return fail_this_one(true) ? nullptr : std::malloc(size == 0 ? 1 : size);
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

// Concatenation by append: GCC 12 warns falsely (-Wrestrict) on chains of +.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// What a call gave: a digest of its value, or its error's message.
using Digest = std::string;

template <class T>
Digest digest_error(const Result<T>& r) {
  return cat({"error: ", r.error().message()});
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
    if (g_fired_nothrow && !threw) {
      EXPECT_EQ(got, expected) << "allocation " << n << " (nothrow)";
      continue;
    }
    EXPECT_TRUE(threw) << "allocation " << n << " failed but the call returned " << got;
    if (!threw) return out;
  }
}

std::vector<std::uint8_t> png_of(const RgbaBuffer& image) {
  return encode_png(image.pixels, image.width, image.height).value();
}

Bytes bytes_of(const std::vector<std::uint8_t>& v) { return Bytes::copy_of(v); }

// A 512 x 512 baseline (the pool's size); a current image with 24 rows
// inserted and a few blocks changed, for the alignment; a smaller image for
// the canvas paths.
struct Fixture {
  std::vector<std::uint8_t> baseline, current, smaller;
  Fixture() {
    auto base = [](std::uint64_t x, std::uint64_t y) {
      return test::Rgba{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y * 7),
                        static_cast<std::uint8_t>((x * y) >> 4), 255};
    };
    baseline = png_of(test::make_image(512, 512, base));
    current = png_of(test::make_image(512, 512, [&](std::uint64_t x, std::uint64_t y) {
      if (y >= 100 && y < 124) return test::Rgba{0, 0, 255, 255};
      if ((x / 40 + y / 40) % 7 == 0) return test::Rgba{255, 0, 0, 255};
      return base(x, y >= 124 ? y - 24 : y);
    }));
    smaller = png_of(test::make_image(300, 520, base));
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

std::string digest(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return cat({std::to_string(bytes.size()), ":", std::to_string(h)});
}
std::string digest(const std::vector<std::uint8_t>& bytes) {
  return digest(std::span<const std::uint8_t>(bytes));
}
// Not a stream: a stream swallows the std::bad_alloc of its buffer.
std::string digest(double v) { return std::to_string(v); }
std::string digest(std::uint64_t v) { return std::to_string(v); }
std::string digest(const DiffCount& c) { return std::to_string(c.count); }
std::string digest(const DiffRecord& r) {
  return cat({std::to_string(r.count), " ", digest(r.png)});
}
std::string digest(const CompareRecord& r) {
  return cat({std::to_string(r.count), " ", digest(r.ssim), " ", digest(*r.diff), " ",
              digest(*r.thumbnail)});
}
std::string digest(const ClustersResult& r) {
  std::string out = std::to_string(r.total_clusters);
  for (const Cluster& c : r.clusters) {
    out += cat({" ", std::to_string(c.bbox.x), ",", std::to_string(c.bbox.y), ",",
                std::to_string(c.pixel_count)});
  }
  return out;
}
std::string digest(const RowAlignment& r) {
  return cat({std::to_string(r.edit_distance), " ", std::to_string(r.segments.size()), " ",
              std::to_string(r.aligned)});
}
std::string digest(const std::unique_ptr<Comparison>& c) {
  return cat({digest(c->images().baseline), " ", digest(c->images().current)});
}
std::string digest(const Judgement& j) {
  std::string out = cat(
      {status_name(j.status), " ", std::to_string(j.count), " ", std::to_string(j.regions.size())});
  if (j.ssim) out += cat({" ", digest(*j.ssim)});
  for (const auto* image : {&j.diff, &j.plain_diff, &j.baseline_thumb, &j.diff_thumb}) {
    if (*image) out += cat({" ", digest(**image)});
  }
  return out;
}
// A pair that ran out of memory inside a batch stands for the whole call
// ending in std::bad_alloc: the failing allocation was absorbed there.
std::string digest(const Judged& j) {
  if (!j && j.error().out_of_memory) throw std::bad_alloc();
  return j ? digest(*j) : cat({side_name(j.error().side), ": ", j.error().message()});
}

template <class T>
std::string digest(const std::vector<T>& records) {
  std::string out;
  for (const T& r : records) out += cat({digest(r), "|"});
  return out;
}

template <class T>
Digest digest(const Result<T>& r) {
  return r ? digest(*r) : digest_error(r);
}

struct Case {
  const char* name;
  std::function<Digest()> call;
};

std::unique_ptr<Comparison> comparison(const std::vector<std::uint8_t>& b,
                                       const std::vector<std::uint8_t>& c) {
  return std::move(Comparison::from_png(b, c).value());
}

TEST(AllocationFailureTest, EveryRunEndsInBadAllocOrTheRightAnswer) {
  const Fixture& f = fixture();
  // Built once, outside the injection: the methods' own allocations count.
  const auto same_size = comparison(f.baseline, f.current);
  const auto other_size = comparison(f.baseline, f.smaller);
  ClusterOptions merging;
  merging.merge_gap = 8;
  ThumbnailOptions thumb;
  thumb.max_width = 100;
  auto three_pairs = [&] {
    std::vector<PngPair> pairs;
    pairs.push_back({bytes_of(f.baseline), bytes_of(f.current)});
    pairs.push_back({bytes_of(f.current), bytes_of(f.smaller)});
    pairs.push_back({bytes_of(f.smaller), bytes_of(f.baseline)});
    return pairs;
  };
  CompareOptions compare_options;
  compare_options.return_diff = true;
  compare_options.thumbnail_width = 64;
  const Case cases[] = {
      {"decode_png",
       [&]() -> Digest {
         auto image = decode_png(f.baseline);
         return image ? digest(image->pixels) : digest_error(image);
       }},
      {"from_png", [&] { return digest(Comparison::from_png(f.baseline, f.smaller)); }},
      {"diff_count", [&] { return digest(other_size->diff_count(DiffOptions{})); }},
      {"ssim", [&] { return digest(other_size->ssim()); }},
      {"diff_image", [&] { return digest(other_size->diff_image(DiffOptions{})); }},
      {"clusters", [&] { return digest(same_size->clusters(DiffOptions{}, merging)); }},
      {"current_thumbnail", [&] { return digest(other_size->current_thumbnail(thumb)); }},
      {"baseline_thumbnail", [&] { return digest(other_size->baseline_thumbnail(thumb)); }},
      {"row_alignment and aligned answers",
       [&]() -> Digest {
         // A fresh pair, so that its fingerprint is computed under injection too.
         auto pair = comparison(f.baseline, f.current);
         auto alignment = pair->row_alignment(DiffOptions{}, AlignOptions{});
         if (!alignment) return digest_error(alignment);
         return cat({digest(*alignment), " ",
                     digest(pair->aligned_clusters(*alignment, DiffOptions{}, merging)), " ",
                     digest(pair->aligned_diff_image(*alignment, DiffOptions{})), " ",
                     digest(pair->aligned_ssim(*alignment))});
       }},
      {"diff_batch",
       [&] {
         auto pairs = three_pairs();
         return digest(diff_batch(pairs, DiffOptions{}));
       }},
      {"diff_count_batch",
       [&] {
         auto pairs = three_pairs();
         return digest(count_batch(pairs, DiffOptions{}));
       }},
      {"ssim_batch",
       [&] {
         auto pairs = three_pairs();
         return digest(ssim_batch(pairs));
       }},
      {"compare_batch",
       [&] {
         auto pairs = three_pairs();
         return digest(compare_batch(pairs, compare_options));
       }},
      {"Comparison.batch",
       [&] {
         auto pairs = three_pairs();
         return digest(comparison_batch(pairs));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Injection result = inject(c.call);
    std::printf("%-36s %5llu allocations, %5llu failing runs\n", c.name,
                static_cast<unsigned long long>(result.allocations),
                static_cast<unsigned long long>(result.runs));
  }
}

TEST(AllocationFailureTest, TheVerdictEndsInBadAllocOrTheRightAnswerPerPair) {
  const Fixture& f = fixture();
  VerdictOptions options;
  options.ssim = options.explain = options.diff_image = Details::always;
  options.absorb_shifts = true;
  options.thumbnails = ThumbnailOptions{64, 64, {}, {}};
  options.ignore = {{0, 0, 20, 20}};
  const Case cases[] = {
      {"judge", [&] { return digest(judge(f.baseline, f.current, options)); }},
      {"judge_batch",
       [&] {
         std::vector<PngPair> pairs;
         pairs.push_back({bytes_of(f.baseline), bytes_of(f.current)});
         pairs.push_back({bytes_of(f.smaller), bytes_of(f.baseline)});
         return digest(judge_batch(pairs, options));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Injection result = inject(c.call);
    std::printf("%-36s %5llu allocations, %5llu failing runs\n", c.name,
                static_cast<unsigned long long>(result.allocations),
                static_cast<unsigned long long>(result.runs));
  }
}

}  // namespace
}  // namespace vexmire
