// Feeds arbitrary bytes to ssl_parse_packet as a frame. The first byte picks
// the key (bit 0: none or a 16-byte key; bit 1: a 3-byte key, zero-padded)
// and, in its upper bits, the reply capacity. Checks what a caller relies
// on: the frame is read only within in_len (the input sits at the end of its
// allocation), a failure leaves the reply record and its buffer as they
// were, and a success stores no more than the capacity.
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
  const int capacities[] = {0, 1, 15, 16, 64, 1024, 4096, -1};
  const int capacity = capacities[data[0] >> 5];
  const std::size_t in_len = size - 1;
  const int room = capacity > 0 ? capacity : 0;
  auto out = std::make_unique<unsigned char[]>(static_cast<std::size_t>(room) + 1);
  std::memset(out.get(), 0xA5, static_cast<std::size_t>(room) + 1);

  ssl_msg msg{0x11111111u, out.get(), capacity, 0x2222};
  const int rc = ssl_parse_packet(data + 1, static_cast<int>(in_len), key, 0, &msg);
  if (rc != 0) {
    if (rc != -1 && rc != -2 && rc != -3) std::abort();
    if (msg.cmd != 0x11111111u || msg.buf != out.get() || msg.len != capacity ||
        msg.tranlen != 0x2222)
      std::abort();
    for (int i = 0; i <= room; ++i)
      if (out[static_cast<std::size_t>(i)] != 0xA5) std::abort();
    return 0;
  }
  // A whole frame was there, and the body fitted.
  if (in_len < 64 || msg.len <= 0 || msg.len > capacity) std::abort();
  if (static_cast<std::size_t>(msg.len) > in_len - 64) std::abort();
  if (out[static_cast<std::size_t>(room)] != 0xA5) std::abort();
  return 0;
}
