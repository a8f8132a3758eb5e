// The exported Base64 functions: the streaming coder (text in lines of 64
// characters) and the one-block coder (one unbroken line).
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

#include "buffer.h"
#include "detail_error.h"
#include "log.h"
#include "ossl.h"
#include "platform/platform.h"
#include "quillsec.h"

namespace quillsec::crypto {
namespace {

bool valid(const unsigned char *in, int len, unsigned char **out, const int *out_len) noexcept {
  return in != nullptr && len > 0 && out != nullptr && out_len != nullptr;
}

// The Base64 alphabet and its padding character; everything else is dropped
// by ssl_base64_decodeEx before decoding.
bool is_base64_char(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Characters of the one-line form of len bytes.
std::int64_t block_chars(int len) noexcept {
  return 4 * ((static_cast<std::int64_t>(len) + 2) / 3);
}

// EVP's Base64 coder adds nothing to the OpenSSL error queue, so these
// functions need no guard for it.
int encode_lines(const unsigned char *in, int len, unsigned char **out, int *out_len) noexcept {
  static constexpr const char *func = "ssl_base64_encode";
  if (!valid(in, len, out, out_len)) {
    QS_LOG_ERROR(func, "ssl_base64_encode parameter error");
    return -1;
  }
  *out = nullptr;
  *out_len = 0;
  const std::int64_t a = block_chars(len);
  buffer_ptr buf = new_buffer(a + (a + 1) / 64 + 2);
  ossl_unique<EVP_ENCODE_CTX> ctx(buf ? EVP_ENCODE_CTX_new() : nullptr);
  if (!ctx) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return -1;
  }
  int update_count = 0;
  int final_count = 0;
  EVP_EncodeInit(ctx.get());
  EVP_EncodeUpdate(ctx.get(), buf.get(), &update_count, in, len);
  EVP_EncodeFinal(ctx.get(), buf.get() + update_count, &final_count);
  if (update_count + final_count <= 0) return -1;
  *out_len = update_count + final_count;
  *out = buf.release();
  return 0;
}

// Records the Base64 detail error; with_system reads the system error after
// the line was logged.
void record_decode_failure(bool with_system) noexcept {
  set_detail_error(detail_base64, 0, with_system ? platform::last_error() : 0);
}

int decode_lines(const unsigned char *in, int len, unsigned char **out, int *out_len) noexcept {
  static constexpr const char *func = "ssl_base64_decode";
  if (!valid(in, len, out, out_len)) {
    QS_LOG_ERROR(func, "ssl_base64_decode parameter error");
    record_decode_failure(false);
    return -1;
  }
  *out = nullptr;
  *out_len = 0;
  const std::int64_t size = (static_cast<std::int64_t>(len) + 2) / 4 * 3 + 1;
  buffer_ptr buf = new_buffer(size);
  ossl_unique<EVP_ENCODE_CTX> ctx(buf ? EVP_ENCODE_CTX_new() : nullptr);
  if (!ctx) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    record_decode_failure(true);
    return -1;
  }
  int update_count = 0;
  EVP_DecodeInit(ctx.get());
  if (EVP_DecodeUpdate(ctx.get(), buf.get(), &update_count, in, len) == -1) {
    buf.reset();
    QS_LOG_ERROR(func, "EVP_DecodeUpdate error");
    record_decode_failure(true);
    return -1;
  }
  int final_count = 0;
  const int final_result = EVP_DecodeFinal(ctx.get(), buf.get() + update_count, &final_count);
  ctx.reset();
  if (final_result == -1) {
    buf.reset();
    QS_LOG_ERROR(func, "EVP_DecodeFinal error");
    record_decode_failure(false);
    return -1;
  }
  if (update_count + final_count <= 0) {
    record_decode_failure(false);
    return -1;
  }
  // A padded group decodes to three bytes of which only the first one or two
  // are reported; with stray bits in its last character the others are not
  // zero. Clear them, so that the reported bytes are followed by a zero byte.
  const int total = update_count + final_count;
  std::memset(buf.get() + total, 0, static_cast<std::size_t>(size - total));
  *out_len = total;
  *out = buf.release();
  return 0;
}

int encode_block(const unsigned char *in, int len, unsigned char **out, int *out_len) noexcept {
  *out = nullptr;
  *out_len = 0;
  buffer_ptr buf = new_buffer(block_chars(len) + 1);
  if (!buf) {
    QS_LOG_ERROR("ssl_base64_encodeEx", "Failed to allocate memory");
    return -1;
  }
  const int n = EVP_EncodeBlock(buf.get(), in, len);
  if (n <= 0) return -1;
  *out_len = n;
  *out = buf.release();
  return 0;
}

// Base64 allows at most two padding characters; more are refused.
constexpr int max_padding = 2;

int decode_block(const unsigned char *in, int len, unsigned char **out, int *out_len) noexcept {
  static constexpr const char *func = "ssl_base64_decodeEx";
  if (!valid(in, len, out, out_len)) {
    QS_LOG_ERROR(func, "ssl_base64_decodeEx parameter error");
    return -1;
  }
  *out = nullptr;
  *out_len = 0;
  // The filtered work copy: on the stack for short texts, else on the heap.
  unsigned char small[512];
  buffer_ptr heap;
  unsigned char *text = small;
  if (len > static_cast<int>(sizeof small)) {
    heap = new_buffer(len);
    if (!heap) {
      QS_LOG_ERROR(func, "Failed to allocate memory");
      return -1;
    }
    text = heap.get();
  }
  unsigned char *end = text;
  for (const unsigned char *p = in; p != in + len; ++p) {
    const unsigned char ch = *p;
    *end = ch;
    end += is_base64_char(ch) ? 1 : 0;  // no branch to mispredict
  }
  const int c = static_cast<int>(end - text);
  // Trailing "=", counted backwards and never more than 10.
  int padding = 0;
  for (int i = c - 1; i >= 0 && padding < 10 && text[i] == '='; --i) ++padding;
  buffer_ptr buf = new_buffer((static_cast<std::int64_t>(c) + 2) / 4 * 3 + 1);
  if (!buf) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return -1;
  }
  const int n = EVP_DecodeBlock(buf.get(), text, c);
  // Three or more trailing "=" is no Base64 text: its length would count
  // bytes that were never decoded, or drop to 0 and below.
  if (n <= 0 || padding > max_padding) return -1;
  // The padding's group decodes to bytes that are not reported; with stray
  // bits in the last character they are not zero. Clear them, so that the
  // reported bytes are followed by a zero byte.
  std::memset(buf.get() + (n - padding), 0, static_cast<std::size_t>(padding));
  *out_len = n - padding;
  *out = buf.release();
  return 0;
}

}  // namespace
}  // namespace quillsec::crypto

using namespace quillsec::crypto;

extern "C" QUILLSEC_API int ssl_base64_encode(const unsigned char *in, int len, unsigned char **out,
                                              int *out_len) noexcept {
  return encode_lines(in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_base64_decode(const unsigned char *in, int len, unsigned char **out,
                                              int *out_len) noexcept {
  return decode_lines(in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_base64_encodeEx(const unsigned char *in, int len,
                                                unsigned char **out, int *out_len,
                                                int mode) noexcept {
  if (!valid(in, len, out, out_len)) {
    QS_LOG_ERROR("ssl_base64_encodeEx", "ssl_base64_encodeEx parameter error");
    return -1;
  }
  if (mode == 1) return encode_lines(in, len, out, out_len);
  if (mode != 0) return -1;
  return encode_block(in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_base64_decodeEx(const unsigned char *in, int len,
                                                unsigned char **out, int *out_len) noexcept {
  return decode_block(in, len, out, out_len);
}
