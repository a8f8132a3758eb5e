// Feeds arbitrary bytes to the server's frame reader, in pieces whose sizes
// the first byte chooses, frame after frame as a connection would. Checks
// what the server relies on: the reader never takes a byte past the end of
// a frame, takes nothing once a frame is complete or refused, completes a
// frame only with an acceptable header and a trailer that is the MD5 hex
// of its body, and refuses a header it must refuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/digest.h"
#include "fuzz_support.h"
#include "server/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  quillsec::fuzz::silence_log();
  if (size < 1 || size > (1u << 21)) return 0;
  const std::size_t pieces[] = {1, 3, 31, 32, 33, 64, 1000, size};
  const std::size_t piece = pieces[data[0] & 7];
  const std::uint8_t *p = data + 1;
  std::size_t left = size - 1;
  quillsec::frame_reader r;
  std::size_t in_frame = 0;  // bytes taken for the current frame
  while (left > 0) {
    const std::size_t n = left < piece ? left : piece;
    const std::size_t taken = r.feed(p, n);
    if (taken > n) std::abort();
    in_frame += taken;
    p += taken;
    left -= taken;
    using status = quillsec::frame_reader::status;
    if (r.state() == status::need_more) {
      if (taken != n) std::abort();  // short only at a frame's end
      continue;
    }
    if (r.feed(p, left) != 0) std::abort();  // done: nothing more is taken
    const quillsec::decoded_header &h = r.header();
    if (in_frame < 32) std::abort();
    switch (r.state()) {
      case status::complete: {
        if (!h.acceptable() || h.body_length == 0) std::abort();
        if (in_frame != h.body_length + 64u) std::abort();
        char hex[64];
        if (quillsec::crypto::md5_hex(r.body(), r.body_length(), hex) != 0 ||
            std::memcmp(hex, r.body() + h.body_length, 32) != 0) {
          std::abort();
        }
        break;
      }
      case status::bad_trailer:
        if (in_frame != h.body_length + 64u) std::abort();
        break;
      case status::bad_magic:
        if (h.magic == quillsec::frame_magic || in_frame != 32) std::abort();
        break;
      case status::too_long:
        if (h.body_length <= quillsec::max_body_length || in_frame != 32) std::abort();
        break;
      case status::empty_body:
        if (h.body_length != 0 || in_frame != 32) std::abort();
        break;
      default:
        break;
    }
    if (r.state() != status::complete) return 0;  // the connection would close
    r.reset();
    in_frame = 0;
  }
  return 0;
}
