#include "protocol/frame.h"

#include <cstring>

#include "platform/platform.h"
#include "ssl_thread_locking.h"

namespace quillsec {
namespace {

std::uint32_t load_word(const unsigned char *p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return platform::net_to_host32(w);
}

}  // namespace

msg_header build_header(std::int32_t flag, std::int32_t body_length, std::uint32_t command,
                        std::int32_t tranlen) noexcept {
  const auto n = static_cast<std::uint32_t>(body_length);
  const auto t = static_cast<std::uint32_t>(tranlen);
  msg_header h{};
  h.word[0] = platform::host_to_net32(frame_magic);
  h.word[1] = platform::host_to_net32(frame_version);
  h.word[2] = platform::host_to_net32(static_cast<std::uint32_t>(next_sequence()));
  h.word[3] = 0;
  h.word[4] = platform::host_to_net32(command);
  h.word[5] = platform::host_to_net32(static_cast<std::uint32_t>(flag));
  h.word[6] = platform::host_to_net32(n);
  // The signed difference of the two lengths, taken modulo 2^32 so that it
  // never overflows.
  h.word[7] = platform::host_to_net32(t != 0 ? n - t : 0u);
  return h;
}

decoded_header read_header(const unsigned char *first32) noexcept {
  decoded_header d{};
  d.magic = load_word(first32 + 0);
  d.version = load_word(first32 + 4);
  d.sequence = load_word(first32 + 8);
  d.reserved = 0;
  d.command = load_word(first32 + 16);
  d.flag = load_word(first32 + 20);
  d.body_length = load_word(first32 + 24);
  d.tranlen = load_word(first32 + 28);
  return d;
}

void write_frame(unsigned char *out, const msg_header &header, const unsigned char *body,
                 std::int32_t body_length, const unsigned char digest[32]) noexcept {
  // The body first: if it overlaps out, the header would clobber it.
  if (body_length > 0) std::memmove(out + header_size, body, static_cast<std::size_t>(body_length));
  write_frame_around(out, header, body_length, digest);
}

void write_frame_around(unsigned char *out, const msg_header &header, std::int32_t body_length,
                        const unsigned char digest[32]) noexcept {
  std::memcpy(out, header.word, header_size);
  std::memcpy(out + trailer_offset(static_cast<std::uint32_t>(body_length)), digest, trailer_size);
}

msg_trailer read_trailer(const unsigned char *frame, std::uint32_t body_length) noexcept {
  msg_trailer t;
  std::memcpy(t.digest, frame + trailer_offset(body_length), trailer_size);
  return t;
}

}  // namespace quillsec
