/*
 * Builds each CompareError variant through a named factory that sets its kind and payload, and
 * renders message() by switching on the kind. Text payloads are appended to a fixed prefix, except
 * InvalidArgument, whose text is the whole message. Only InvalidBufferLength carries numbers;
 * other kinds keep them at zero, so the defaulted equality still compares like with like.
 */
#include "common/compare_error.hpp"

#include <string>

namespace vexmire {

CompareError CompareError::decode_png(std::string detail) {
  return {Kind::DecodePng, std::move(detail)};
}
CompareError CompareError::encode_png(std::string detail) {
  return {Kind::EncodePng, std::move(detail)};
}
CompareError CompareError::invalid_buffer_length(std::uint64_t expected, std::uint64_t actual,
                                                 std::uint64_t width, std::uint64_t height) {
  // The private constructor takes only kind and text, so the four numbers are set afterwards and
  // the text stays empty.
  CompareError e{Kind::InvalidBufferLength};
  e.expected_ = expected;
  e.actual_ = actual;
  e.width_ = width;
  e.height_ = height;
  return e;
}
CompareError CompareError::dimensions_overflow() { return {Kind::DimensionsOverflow}; }
CompareError CompareError::invalid_argument(std::string text) {
  return {Kind::InvalidArgument, std::move(text)};
}
CompareError CompareError::source_larger_than_target() { return {Kind::SourceLargerThanTarget}; }
// message() wraps this word, so "width" gives "image width is too large".
CompareError CompareError::dimension_too_large(std::string which) {
  return {Kind::DimensionTooLarge, std::move(which)};
}
CompareError CompareError::resize_failed(std::string detail) {
  return {Kind::ResizeFailed, std::move(detail)};
}
CompareError CompareError::alignment_failed() { return {Kind::AlignmentFailed}; }
CompareError CompareError::foreign_alignment() { return {Kind::ForeignAlignment}; }
CompareError CompareError::encode_webp(std::string detail) {
  return {Kind::EncodeWebp, std::move(detail)};
}

std::string CompareError::message() const {
  switch (kind_) {
    case Kind::DecodePng:
      return "failed to decode PNG: " + text_;
    case Kind::EncodePng:
      return "failed to encode PNG: " + text_;
    case Kind::InvalidBufferLength:
      // For expected 16, actual 12 and a 2x2 image this reads "invalid RGBA buffer length:
      // expected 16 bytes for 2x2, got 12".
      return "invalid RGBA buffer length: expected " + std::to_string(expected_) + " bytes for " +
             std::to_string(width_) + "x" + std::to_string(height_) + ", got " +
             std::to_string(actual_);
    case Kind::DimensionsOverflow:
      return "image dimensions overflowed";
    case Kind::InvalidArgument:
      return text_;
    case Kind::SourceLargerThanTarget:
      return "source image is larger than target size";
    case Kind::DimensionTooLarge:
      return "image " + text_ + " is too large";
    case Kind::ResizeFailed:
      return "failed to resize image: " + text_;
    case Kind::AlignmentFailed:
      return "images could not be row-aligned";
    case Kind::ForeignAlignment:
      return "alignment does not belong to this image pair";
    case Kind::EncodeWebp:
      return "failed to encode WebP: " + text_;
  }
  // Reached only for a kind value outside the enumerators, since each enumerator returns inside
  // the switch.
  return "unknown error";
}

}  // namespace vexmire
