/*
 * Decides once per process whether huge-page advice pays off, by reading the kernel's transparent
 * huge page settings from /sys and matching each file's bracketed active word against an accepted
 * list.
 */
#include "common/bytes.hpp"

#include <cstdio>
#include <cstring>

namespace vexmire {
namespace {

// The word in brackets of a /sys setting such as "always [madvise] never".
bool setting_is(const char* path, const char* const* words, std::size_t count) {
  // A missing or unreadable file counts as no match, so huge pages are then not advised.
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  char text[128] = {};
  const bool read = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  if (!read) return false;
  const char* open = std::strchr(text, '[');
  const char* close = open != nullptr ? std::strchr(open, ']') : nullptr;
  if (close == nullptr) return false;
  // Counts the characters between the brackets: in "always [madvise] never" they sit at 7 and 15,
  // giving 7, the length of "madvise".
  const auto length = static_cast<std::size_t>(close - open - 1);
  for (std::size_t i = 0; i < count; ++i) {
    // Lengths are compared first, so a word that is only a prefix of the active one never matches.
    if (std::strlen(words[i]) == length && std::strncmp(open + 1, words[i], length) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool huge_pages_worth_advising() noexcept {
  // Computed on the first call and cached; the defrag file is read only when the enabled file
  // matched.
  static const bool worth = [] {
    static constexpr const char* taking_advice[] = {"always", "madvise"};
    static constexpr const char* never_stalling[] = {"defer", "never"};
    return setting_is("/sys/kernel/mm/transparent_hugepage/enabled", taking_advice, 2) &&
           setting_is("/sys/kernel/mm/transparent_hugepage/defrag", never_stalling, 2);
  }();
  return worth;
}

}  // namespace vexmire
