// The message frame: a 32-byte header of eight big-endian words, the body,
// and a 32-byte trailer holding the MD5 hex text of the body as it travels.
//
//   offset  size  field
//        0     4  magic 0x9EBAACE9
//        4     4  version 0x01000000
//        8     4  sequence number
//       12     4  reserved, 0
//       16     4  command
//       20     4  encryption flag: 0xFFFFFFFF encrypted, anything else plain
//       24     4  body length n (a reader accepts at most 0x100000)
//       28     4  tranlen
//       32     n  body
//   32 + n    32  trailer: lowercase hex MD5 of the body bytes, no NUL
//
// This file is the one place that knows the layout; the codec, the packet
// functions and the request client build and read frames through it.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace quillsec {

inline constexpr std::uint32_t frame_magic = 0x9EBAACE9u, frame_version = 0x01000000u,
                               max_body_length = 0x100000u, flag_encrypted = 0xFFFFFFFFu;
inline constexpr int header_size = 32, trailer_size = 32;
// Header and trailer together: a frame is body length + frame_overhead bytes.
inline constexpr int frame_overhead = header_size + trailer_size;

// The header as it travels: eight words already in network byte order, so
// that it is copied into a frame unchanged.
struct msg_header {
  std::uint32_t word[8];
};

// The trailer: 32 hex characters, no terminator.
struct msg_trailer {
  unsigned char digest[32];
};

// A header read back into host order, word for word.
struct decoded_header {
  std::uint32_t magic, version, sequence, reserved, command, flag, body_length, tranlen;

  // The two checks every reader makes: the magic, and the body length
  // (unsigned, so a length with its top bit set fails too).
  bool acceptable() const noexcept {
    return magic == frame_magic && body_length <= max_body_length;
  }
  // The body is decrypted exactly when the flag is 0xFFFFFFFF.
  bool encrypted() const noexcept { return flag == flag_encrypted; }
};

// Bytes of a frame whose body has body_length bytes.
constexpr std::int64_t frame_length(std::uint32_t body_length) noexcept {
  return static_cast<std::int64_t>(body_length) + frame_overhead;
}
// Offset of the trailer in a frame whose body has body_length bytes.
constexpr std::int64_t trailer_offset(std::uint32_t body_length) noexcept {
  return static_cast<std::int64_t>(body_length) + header_size;
}

// Builds a header: flag (0 or -1) and body length as the codec set them, the
// caller's command, and word 7 = body length - tranlen (0 when tranlen is 0,
// wrapping like a 32-bit register). Draws the next sequence number.
msg_header build_header(std::int32_t flag, std::int32_t body_length, std::uint32_t command,
                        std::int32_t tranlen) noexcept;

// Decodes the first 32 bytes of a frame (any alignment). The reserved word is
// not read and stays 0.
inline decoded_header read_header(const unsigned char *first32) noexcept {
  // Word by word straight from the bytes: a wider copy first would stall
  // the narrower loads that follow it.
  const auto word = [first32](int i) noexcept {
    std::uint32_t w;
    std::memcpy(&w, first32 + 4 * i, sizeof w);
    return platform::net_to_host32(w);
  };
  return {word(0), word(1), word(2), 0, word(4), word(5), word(6), word(7)};
}

// Writes one frame of frame_length(body_length) bytes at out: header, body,
// trailer. The body may overlap out (it is moved first, then the header and
// the trailer are written), so a frame can be built in place.
void write_frame(unsigned char *out, const msg_header &header, const unsigned char *body,
                 std::int32_t body_length, const unsigned char digest[32]) noexcept;

// Writes the header and the trailer around a body that already sits at
// out + header_size.
inline void write_frame_around(unsigned char *out, const msg_header &header,
                               std::int32_t body_length, const unsigned char digest[32]) noexcept {
  std::memcpy(out, header.word, header_size);
  std::memcpy(out + trailer_offset(static_cast<std::uint32_t>(body_length)), digest, trailer_size);
}

// The trailer of a frame whose header has been read and found acceptable
// (the caller has checked that the frame's bytes are all there).
inline msg_trailer read_trailer(const unsigned char *frame, std::uint32_t body_length) noexcept {
  msg_trailer t;
  std::memcpy(t.digest, frame + trailer_offset(body_length), trailer_size);
  return t;
}

}  // namespace quillsec
