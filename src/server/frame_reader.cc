/*
 * Assembles one frame from a byte stream that may arrive in pieces of any size. feed collects the
 * header in head_, checks it, makes room for the body and trailer, and at the last byte compares
 * the body's digest with the trailer. The outcome is kept in state_; once that has left need_more,
 * feed takes nothing until reset.
 */
#include "server/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/digest.h"

namespace quillsec {

std::size_t frame_reader::feed(const unsigned char *data, std::size_t len) noexcept {
  if (state_ != status::need_more || len == 0) return 0;
  std::size_t taken = 0;
  if (got_ < header_size) {
    const std::size_t n = std::min<std::size_t>(len, header_size - got_);
    std::memcpy(head_ + got_, data, n);
    got_ += static_cast<std::uint32_t>(n);
    taken = n;
    if (got_ < header_size) return taken;
    header_ = read_header(head_);
    if (header_.magic != frame_magic) {
      state_ = status::bad_magic;
      return taken;
    }
    if (header_.body_length > max_body_length) {
      state_ = status::too_long;
      return taken;
    }
    if (header_.body_length == 0) {
      state_ = status::empty_body;
      return taken;
    }
    // The length check above comes first, so a header can ask for at most 0x100000 bytes and the
    // trailer.
    frame_.reset(new (std::nothrow) unsigned char[header_.body_length + trailer_size]);
    if (frame_ == nullptr) {
      state_ = status::no_memory;
      return taken;
    }
  }
  // A body of 5 bytes gives a total of 69: a first call with 100 bytes takes 32, then 37, and
  // leaves 31 to the caller.
  const std::uint32_t total = header_size + header_.body_length + trailer_size;
  const std::size_t n = std::min<std::size_t>(len - taken, total - got_);
  std::memcpy(frame_.get() + (got_ - header_size), data + taken, n);
  got_ += static_cast<std::uint32_t>(n);
  taken += n;
  if (got_ < total) return taken;
  char hex[64];
  const unsigned char *trailer = frame_.get() + header_.body_length;
  state_ = crypto::md5_hex(frame_.get(), static_cast<int>(header_.body_length), hex) == 0 &&
                   std::memcmp(hex, trailer, trailer_size) == 0
               ? status::complete
               : status::bad_trailer;
  return taken;
}

// header_ is not cleared: header() and body_length() tell of the old frame until the next 32 bytes
// are in.
void frame_reader::reset() noexcept {
  state_ = status::need_more;
  got_ = 0;
  frame_.reset();
}

const char *frame_fault_text(frame_reader::status s) noexcept {
  switch (s) {
    case frame_reader::status::need_more:
      return "incomplete frame";
    case frame_reader::status::complete:
      return "complete frame";
    case frame_reader::status::bad_magic:
      return "not a frame";
    case frame_reader::status::too_long:
      return "frame too long";
    case frame_reader::status::empty_body:
      return "cannot decode the request: the frame has no body";
    case frame_reader::status::bad_trailer:
      return "trailer does not match the body";
    case frame_reader::status::no_memory:
      return "no memory for the body";
  }
  return "unknown frame status";
}

}  // namespace quillsec
