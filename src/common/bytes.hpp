// Bytes: an owned, fixed-size, move-only byte buffer.
//
// Unlike std::vector it does not write the bytes it allocates:
// `uninitialized` leaves them for the caller to fill in one pass, and
// `zeroed` takes fresh zero pages from calloc so that a large zero canvas
// costs no explicit writes. Allocation failure throws std::bad_alloc.
//
// A large buffer costs a page fault per 4 KiB page where it is first
// written; advise_huge_pages asks for 2 MiB pages instead, and copy_of does
// so for its copies, where the system gives them without stalling.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace vexmire {

#ifdef VEXMIRE_ALLOC_FAULTS
// Only the allocation-failure test builds this: it decides which
// allocation fails (tests/core/alloc_failure_test.cpp).
namespace alloc_faults {
bool fail_now() noexcept;
}
#endif

// Whether advising huge pages is worth it here: only where the kernel's
// transparent huge pages take advice and a fault on an advised page never
// compacts memory on the spot (defrag "defer" or "never"). Under the common
// default "madvise", the first faults of a fresh process compacted memory
// for 0.3 to 0.7 s of kernel time on a 37 MP pair, against about 0.1 s for the
// same pages in 4 KiB. Read once from /sys.
bool huge_pages_worth_advising() noexcept;

// Asks the system to back the 2 MiB-aligned interior of a buffer not yet
// written with huge pages, where huge_pages_worth_advising(). A hint only:
// without it, or where the system refuses, the buffer is the same.
inline void advise_huge_pages(std::span<std::uint8_t> buffer) noexcept {
#ifdef MADV_HUGEPAGE
  if (!huge_pages_worth_advising()) return;
  constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (start + buffer.size()) & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)buffer;
#endif
}

class Bytes {
 public:
  Bytes() noexcept = default;
  Bytes(Bytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Bytes& operator=(Bytes&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { std::free(data_); }

  [[nodiscard]] static Bytes uninitialized(std::size_t size) {
    return Bytes(size == 0 ? nullptr : checked(std::malloc(size)), size);
  }
  [[nodiscard]] static Bytes zeroed(std::size_t size) {
    return Bytes(size == 0 ? nullptr : checked(std::calloc(size, 1)), size);
  }
  [[nodiscard]] static Bytes copy_of(std::span<const std::uint8_t> src) {
    Bytes out = uninitialized(src.size());
    advise_huge_pages(out.span());
    if (!src.empty()) std::memcpy(out.data_, src.data(), src.size());
    return out;
  }
  [[nodiscard]] Bytes clone() const { return copy_of(span()); }

  // Gives back the bytes beyond the first `size` (at most size()); the kept
  // bytes keep their values, and a large block shrinks where it lies.
  void shrink(std::size_t size) noexcept {
    if (size >= size_) return;
    if (size == 0) {
      std::free(std::exchange(data_, nullptr));
    } else if (void* smaller = std::realloc(data_, size)) {
      data_ = static_cast<std::uint8_t*>(smaller);
    }
    size_ = size;
  }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::uint8_t* begin() noexcept { return data_; }
  std::uint8_t* end() noexcept { return data_ + size_; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }

  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }

 private:
  Bytes(void* data, std::size_t size) noexcept
      : data_(static_cast<std::uint8_t*>(data)), size_(size) {}
  static void* checked(void* p) {
#ifdef VEXMIRE_ALLOC_FAULTS
    if (p != nullptr && alloc_faults::fail_now()) {
      std::free(p);
      p = nullptr;
    }
#endif
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vexmire
