// The exported Base64 functions: the streaming coder (text in lines of 64
// characters) and the one-block coder (one unbroken line).
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "buffer.h"
#include "crypto/kept_contexts.h"
#include "detail_error.h"
#include "log.h"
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
  const std::int64_t size = a + (a + 1) / 64 + 2;
  // The text and its NUL fill the buffer but for at most a byte, which is
  // cleared below.
  buffer_ptr buf = new_unfilled_buffer(size);
  coder_lease ctx(this_thread());
  if (!buf || ctx.get() == nullptr) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return -1;
  }
  int update_count = 0;
  int final_count = 0;
  EVP_EncodeInit(ctx.get());
  EVP_EncodeUpdate(ctx.get(), buf.get(), &update_count, in, len);
  EVP_EncodeFinal(ctx.get(), buf.get() + update_count, &final_count);
  const int total = update_count + final_count;
  if (total <= 0) return -1;
  std::memset(buf.get() + total, 0, static_cast<std::size_t>(size - total));
  *out_len = total;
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
  // Everything after the reported bytes is cleared below.
  buffer_ptr buf = new_unfilled_buffer(size);
  std::optional<coder_lease> ctx;
  if (buf) ctx.emplace(this_thread());
  if (!ctx || ctx->get() == nullptr) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    record_decode_failure(true);
    return -1;
  }
  int update_count = 0;
  EVP_DecodeInit(ctx->get());
  if (EVP_DecodeUpdate(ctx->get(), buf.get(), &update_count, in, len) == -1) {
    buf.reset();
    QS_LOG_ERROR(func, "EVP_DecodeUpdate error");
    record_decode_failure(true);
    return -1;
  }
  int final_count = 0;
  const int final_result = EVP_DecodeFinal(ctx->get(), buf.get() + update_count, &final_count);
  ctx.reset();
  if (final_result == -1) {
    buf.reset();
    QS_LOG_ERROR(func, "EVP_DecodeFinal error");
    record_decode_failure(false);
    return -1;
  }
  if (update_count + final_count <= 0) {
    QS_REASON(cause, "the text holds no Base64 data");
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
  // The text and its NUL fill the buffer.
  const std::int64_t size = block_chars(len) + 1;
  buffer_ptr buf = new_unfilled_buffer(size);
  if (!buf) {
    QS_LOG_ERROR("ssl_base64_encodeEx", "Failed to allocate memory");
    return -1;
  }
  const int n = EVP_EncodeBlock(buf.get(), in, len);
  if (n <= 0) return -1;
  std::memset(buf.get() + n, 0, static_cast<std::size_t>(size - n));
  *out_len = n;
  *out = buf.release();
  return 0;
}

// Base64 allows at most two padding characters; more are refused.
constexpr int max_padding = 2;

// Trailing "=" of text, counted backwards and never more than 10.
int trailing_padding(const unsigned char *text, int len) noexcept {
  int padding = 0;
  for (int i = len - 1; i >= 0 && padding < 10 && text[i] == '='; --i) ++padding;
  return padding;
}

// Hands out the decoded text: n bytes from the block decoder, of which the
// padding's are not reported. Those, with stray bits in the last character,
// are not zero; they and the rest of the buffer are cleared, so that the
// reported bytes are followed by zeros.
int hand_out(buffer_ptr buf, std::int64_t size, int n, int padding, unsigned char **out,
             int *out_len) noexcept {
  // Three or more trailing "=" is no Base64 text: its length would count
  // bytes that were never decoded, or drop to 0 and below.
  if (padding > max_padding) {
    QS_REASON(cause, "the text ends in more than two \"=\"");
    return -1;
  }
  if (n <= 0) {
    QS_REASON(cause, "the text holds no Base64 data");
    return -1;
  }
  std::memset(buf.get() + (n - padding), 0, static_cast<std::size_t>(size - (n - padding)));
  *out_len = n - padding;
  *out = buf.release();
  return 0;
}

// A text of whole groups that the block decoder still refuses ("=" inside
// it, say).
int malformed_base64() noexcept {
  QS_REASON(cause, "the text is no valid Base64");
  return -1;
}

std::int64_t block_decoded_size(int chars) noexcept {
  return (static_cast<std::int64_t>(chars) + 2) / 4 * 3 + 1;
}

// A text that begins and ends with a character of the alphabet (or "=") is
// decoded as it stands: the block decoder then accepts exactly the texts
// made of those characters alone, which filtering leaves unchanged. Returns
// false, having written nothing, for any other text.
bool decode_clean(const unsigned char *in, int len, unsigned char **out, int *out_len,
                  int &result) noexcept {
  if (len % 4 != 0 || !is_base64_char(in[0]) || !is_base64_char(in[len - 1])) return false;
  const std::int64_t size = block_decoded_size(len);
  buffer_ptr buf = new_unfilled_buffer(size);
  if (!buf) return false;  // the filtering way reports it
  const int n = EVP_DecodeBlock(buf.get(), in, len);
  if (n < 0) return false;  // a character outside the alphabet
  result = hand_out(std::move(buf), size, n, trailing_padding(in, len), out, out_len);
  return true;
}

int decode_block(const unsigned char *in, int len, unsigned char **out, int *out_len) noexcept {
  static constexpr const char *func = "ssl_base64_decodeEx";
  if (!valid(in, len, out, out_len)) {
    QS_LOG_ERROR(func, "ssl_base64_decodeEx parameter error");
    return -1;
  }
  *out = nullptr;
  *out_len = 0;
  int result = -1;
  if (decode_clean(in, len, out, out_len, result)) return result;
  // Other text is decoded as if every character outside the alphabet were
  // dropped first. The characters kept, and the trailing "=" among them, are
  // counted first; then they are decoded in pieces through a small window,
  // straight into the result. Pieces of whole groups decode as the whole
  // text would.
  int c = 0, padding = 0;
  for (const unsigned char *p = in; p != in + len; ++p) {
    if (!is_base64_char(*p)) continue;
    ++c;
    padding = *p == '=' ? (padding < 10 ? padding + 1 : 10) : 0;
  }
  const std::int64_t size = block_decoded_size(c);
  buffer_ptr buf = new_unfilled_buffer(size);
  if (!buf) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return -1;
  }
  // The block decoder refuses a length that is no whole number of groups,
  // and decodes nothing of an empty text.
  if (c == 0) {
    QS_REASON(cause, "the text holds no Base64 characters");
    return -1;
  }
  if (c % 4 != 0) {
    QS_REASON(cause, "%d Base64 characters are no whole number of 4-character groups", c);
    return -1;
  }
  unsigned char window[512];
  static_assert(sizeof window % 4 == 0);
  int kept = 0, n = 0;
  for (const unsigned char *p = in; p != in + len; ++p) {
    const unsigned char ch = *p;
    window[kept] = ch;
    kept += is_base64_char(ch) ? 1 : 0;  // no branch to mispredict
    if (kept == static_cast<int>(sizeof window)) {
      const int got = EVP_DecodeBlock(buf.get() + n, window, kept);
      if (got < 0) return malformed_base64();
      n += got;
      kept = 0;
    }
  }
  if (kept > 0) {
    const int got = EVP_DecodeBlock(buf.get() + n, window, kept);
    if (got < 0) return malformed_base64();
    n += got;
  }
  return hand_out(std::move(buf), size, n, padding, out, out_len);
}

}  // namespace
}  // namespace quillsec::crypto

using namespace quillsec::crypto;

extern "C" QUILLSEC_API int ssl_base64_encode(const unsigned char *in, int len, unsigned char **out,
                                              int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_base64_encode");
  return encode_lines(in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_base64_decode(const unsigned char *in, int len, unsigned char **out,
                                              int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_base64_decode");
  return decode_lines(in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_base64_encodeEx(const unsigned char *in, int len,
                                                unsigned char **out, int *out_len,
                                                int mode) noexcept {
  QS_PUBLIC_CALL("ssl_base64_encodeEx");
  if (!valid(in, len, out, out_len)) {
    QS_LOG_ERROR("ssl_base64_encodeEx", "ssl_base64_encodeEx parameter error");
    return -1;
  }
  if (mode == 1) return encode_lines(in, len, out, out_len);
  if (mode != 0) {
    QS_REASON(line, "mode %d is neither 0 nor 1", mode);
    return -1;
  }
  return encode_block(in, len, out, out_len);
}

extern "C" QUILLSEC_API int ssl_base64_decodeEx(const unsigned char *in, int len,
                                                unsigned char **out, int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_base64_decodeEx");
  return decode_block(in, len, out, out_len);
}
