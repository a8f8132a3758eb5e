// Feeds arbitrary text to both Base64 decoders and checks what a caller
// relies on: a failure hands out nothing, a success hands out a buffer whose
// reported length is positive, no larger than the text allows, and followed
// by a zero byte. The one-block decoder must also agree with OpenSSL's block
// decoder run on the text with every character outside the alphabet dropped.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// What ssl_base64_decodeEx must give: the block decoder's bytes of the
// filtered text, less those of at most two trailing "=".
void check_block_decoder(const std::uint8_t *data, std::size_t size, int rc,
                         const unsigned char *out, int out_len) {
  std::vector<unsigned char> text;
  int padding = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/' || c == '=';
    if (!kept) continue;
    text.push_back(c);
    padding = c == '=' ? (padding < 10 ? padding + 1 : 10) : 0;
  }
  std::vector<unsigned char> want(text.size() / 4 * 3 + 3);
  const int n =
      text.empty() ? 0 : EVP_DecodeBlock(want.data(), text.data(), static_cast<int>(text.size()));
  const bool ok = n > 0 && padding <= 2;
  if (ok != (rc == 0)) std::abort();
  if (ok && (out_len != n - padding ||
             std::memcmp(out, want.data(), static_cast<std::size_t>(out_len)) != 0))
    std::abort();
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
  check_block_decoder(data, size, rc, out, out_len);
  check(rc, out, out_len, size);
  return 0;
}
