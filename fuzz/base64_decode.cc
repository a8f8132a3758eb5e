// Feeds arbitrary text to both Base64 decoders and checks what a caller
// relies on: a failure hands out nothing, a success hands out a buffer whose
// reported length is positive, no larger than the text allows, and followed
// by a zero byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "quillsec.h"

namespace {

void check(int rc, unsigned char *out, int out_len, std::size_t size) {
  if (rc != 0) {
    if (out != nullptr || out_len != 0) std::abort();
    return;
  }
  // At most three bytes for every four characters of text.
  if (out == nullptr || out_len <= 0 || static_cast<std::size_t>(out_len) > size / 4 * 3)
    std::abort();
  if (out[out_len] != 0) std::abort();
  ssl_free_buffer(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  quillsec::fuzz::silence_log();
  if (size == 0 || size > 1 << 20) return 0;
  const int len = static_cast<int>(size);
  unsigned char *out = nullptr;
  int out_len = 0;
  int rc = ssl_base64_decode(data, len, &out, &out_len);
  check(rc, out, out_len, size);
  out = nullptr;
  out_len = 0;
  rc = ssl_base64_decodeEx(data, len, &out, &out_len);
  check(rc, out, out_len, size);
  return 0;
}
