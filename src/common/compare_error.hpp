// CompareError: the single error type of the core library.
//
// Eleven variants, each with a fixed message; the binding raises every one
// as ValueError whose text is exactly message(). The variants, their
// payloads and their texts live in compare_error.cpp alone.
#pragma once

#include <cstdint>
#include <string>

namespace vexmire {

class CompareError {
 public:
  enum class Kind : std::uint8_t {
    DecodePng,
    EncodePng,
    InvalidBufferLength,
    DimensionsOverflow,
    InvalidArgument,
    SourceLargerThanTarget,
    DimensionTooLarge,
    ResizeFailed,
    AlignmentFailed,
    ForeignAlignment,
    EncodeWebp,
  };

  static CompareError decode_png(std::string detail);
  static CompareError encode_png(std::string detail);
  static CompareError invalid_buffer_length(std::uint64_t expected, std::uint64_t actual,
                                            std::uint64_t width, std::uint64_t height);
  static CompareError dimensions_overflow();
  static CompareError invalid_argument(std::string text);
  static CompareError source_larger_than_target();
  // `which` is "width" or "height".
  static CompareError dimension_too_large(std::string which);
  static CompareError resize_failed(std::string detail);
  static CompareError alignment_failed();
  static CompareError foreign_alignment();
  static CompareError encode_webp(std::string detail);

  Kind kind() const noexcept { return kind_; }
  // The text payload (decoder text, argument text, "width"/"height"), if any.
  const std::string& text() const noexcept { return text_; }
  // The exact message shown to the user.
  std::string message() const;

  friend bool operator==(const CompareError&, const CompareError&) = default;

 private:
  CompareError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  // InvalidBufferLength only.
  std::uint64_t expected_ = 0, actual_ = 0, width_ = 0, height_ = 0;
};

}  // namespace vexmire
