// Feeds arbitrary bytes to ssl_disassemble_msg as a frame. The first byte
// picks the key (bit 0: none or a 16-byte key; bit 1: a 3-byte key,
// zero-padded). The output buffer has exactly in_len - 64 bytes, the room a
// caller is told to provide, so a write past it is caught; a failure leaves
// the buffer and the length as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "quillsec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  quillsec::fuzz::silence_log();
  if (size < 1 || size > (1u << 20) + 65) return 0;
  const char *key = quillsec::fuzz::pick_key(data[0]);
  const std::size_t in_len = size - 1;
  const std::size_t room = in_len > 64 ? in_len - 64 : 0;
  auto out = std::make_unique<unsigned char[]>(room);
  if (room > 0) std::memset(out.get(), 0xA5, room);

  int out_len = -77;
  const int rc = ssl_disassemble_msg(key, data + 1, static_cast<int>(in_len), out.get(), &out_len);
  if (rc != 0) {
    if (rc != -1 && rc != -3 && rc != -8 && rc != -9) std::abort();
    if (out_len != -77) std::abort();
    for (std::size_t i = 0; i < room; ++i)
      if (out[i] != 0xA5) std::abort();
    return 0;
  }
  if (out_len <= 0 || static_cast<std::size_t>(out_len) > room) std::abort();
  return 0;
}
