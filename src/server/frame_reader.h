// Reads request frames off a connection's byte stream, one at a time. The
// 32-byte header comes first and is checked (magic, body length up to
// 0x100000, a body at all); only then is room made for what it announces,
// the body and the trailer, exactly that much. A complete frame's trailer
// must be the MD5 hex of its body. Bytes beyond the end of a frame are not
// taken, so that the next frame starts from a fresh reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/frame.h"

namespace quillsec {

class frame_reader {
 public:
  enum class status {
    need_more,    // the frame is not complete yet
    complete,     // a whole, well-formed frame: header(), body()
    bad_magic,    // the header's magic is wrong
    too_long,     // the header announces more than 0x100000 body bytes
    empty_body,   // the header announces no body
    bad_trailer,  // the trailer is not the MD5 hex of the body
    no_memory,    // no room for the body the header announces
  };

  frame_reader() noexcept = default;
  frame_reader(const frame_reader &) = delete;
  frame_reader &operator=(const frame_reader &) = delete;

  // Takes bytes of data up to the end of the current frame and returns how
  // many it took (0 once the frame is complete or refused).
  std::size_t feed(const unsigned char *data, std::size_t len) noexcept;

  status state() const noexcept { return state_; }
  bool failed() const noexcept { return state_ != status::need_more && state_ != status::complete; }
  // Whether any byte of the current frame has arrived.
  bool started() const noexcept { return got_ > 0; }

  // The header, once its 32 bytes are in.
  const decoded_header &header() const noexcept { return header_; }
  // The body as it travelled, once complete (writable, so that it can be
  // decoded where it is).
  unsigned char *body() noexcept { return frame_.get(); }
  std::int32_t body_length() const noexcept {
    return static_cast<std::int32_t>(header_.body_length);
  }

  // Forgets the frame and releases its memory, for the next one.
  void reset() noexcept;

 private:
  status state_ = status::need_more;
  std::uint32_t got_ = 0;  // bytes of the frame taken so far
  unsigned char head_[header_size] = {};
  decoded_header header_{};
  std::unique_ptr<unsigned char[]> frame_;  // body, then trailer
};

// A text for a refused frame's status ("not a frame", ...), for log lines.
const char *frame_fault_text(frame_reader::status s) noexcept;

}  // namespace quillsec
