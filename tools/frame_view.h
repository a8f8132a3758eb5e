// The 32-byte frame header as it travels: eight big-endian words. The tool
// reads it itself to know how many bytes a frame has before handing the whole
// frame to the library, and to show its fields.
#pragma once

#include <cstdint>

namespace quillsec::tool {

inline constexpr std::uint32_t frame_magic = 0x9EBAACE9u;
inline constexpr std::uint32_t flag_encrypted = 0xFFFFFFFFu;
inline constexpr int frame_header_size = 32;
inline constexpr int frame_trailer_size = 32;
inline constexpr int frame_overhead = frame_header_size + frame_trailer_size;

struct frame_header {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t sequence;
  std::uint32_t reserved;
  std::uint32_t cmd;
  std::uint32_t flag;
  std::uint32_t body_len;
  std::int32_t tranlen;

  bool encrypted() const { return flag == flag_encrypted; }
  std::int64_t frame_len() const { return std::int64_t{body_len} + frame_overhead; }
};

inline std::uint32_t read_be32(const unsigned char *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

// p must hold frame_header_size bytes.
inline frame_header read_frame_header(const unsigned char *p) {
  frame_header h{};
  h.magic = read_be32(p);
  h.version = read_be32(p + 4);
  h.sequence = read_be32(p + 8);
  h.reserved = read_be32(p + 12);
  h.cmd = read_be32(p + 16);
  h.flag = read_be32(p + 20);
  h.body_len = read_be32(p + 24);
  h.tranlen = static_cast<std::int32_t>(read_be32(p + 28));
  return h;
}

}  // namespace quillsec::tool
