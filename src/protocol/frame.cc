#include "protocol/frame.h"

#include <cstring>

#include "platform/platform.h"
#include "ssl_thread_locking.h"

namespace quillsec {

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

void write_frame(unsigned char *out, const msg_header &header, const unsigned char *body,
                 std::int32_t body_length, const unsigned char digest[32]) noexcept {
  // The body first: if it overlaps out, the header would clobber it.
  if (body_length > 0) std::memmove(out + header_size, body, static_cast<std::size_t>(body_length));
  write_frame_around(out, header, body_length, digest);
}

}  // namespace quillsec
