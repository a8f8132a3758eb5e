// The packet functions: frames built and taken apart in memory.
#include <cstdint>
#include <limits>

#include "log.h"
#include "protocol/frame.h"
#include "protocol/ssl_tcp_parser.h"
#include "quillsec.h"
#include "ssl_thread_locking.h"

namespace quillsec {
namespace {

// The length goes back to callers through an int, which sets this limit. With 64 bytes of header
// and trailer, a plain body can have at most 2147483583 bytes.
constexpr std::int64_t max_frame = std::numeric_limits<std::int32_t>::max();

}  // namespace
}  // namespace quillsec

using quillsec::ssl_tcp_parser;

// Measures first and encodes last, so a short buffer is refused before out is written. *out_len is
// the capacity on entry and the frame length on success; a failure leaves it unchanged. Returns -1
// for a null argument or a frame past the 32-bit limit, and -2 for a bad body or key, too little
// room or a failed encoding.
extern "C" QUILLSEC_API int ssl_generate_packet(unsigned char *out, int *out_len, const char *key,
                                                int mode, const ssl_msg *msg) noexcept {
  QS_PUBLIC_CALL("ssl_generate_packet");
  static constexpr const char *func = "ssl_generate_packet";
  if (out == nullptr || out_len == nullptr || msg == nullptr) {
    QS_REASON(line, "out, out_len or msg is null");
    return -1;
  }
  // The frame's length and the room for it are known before anything is
  // encrypted, so that a body too large for out costs nothing. The
  // sequence number is drawn once the body can be encoded, before the
  // length checks, as when the body was encoded first.
  if (!ssl_tcp_parser::CheckEncryptArgs(key, msg->buf, msg->len, mode)) {
    QS_LOG_ERROR(func, "EncryptMsg failed.");
    return -2;
  }
  // Computed in 64 bits, so a length near the int limit cannot wrap. A 100-byte body gives 112 +
  // 64 = 176 in mode 1 and 100 + 64 = 164 in mode 0.
  const std::int64_t n =
      ssl_tcp_parser::EncodedLength(msg->len, mode) + std::int64_t{quillsec::frame_overhead};
  // A frame whose length is no 32-bit length cannot be had.
  if (n > quillsec::max_frame) {
    quillsec::next_sequence();
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return -1;
  }
  if (*out_len < n) {
    quillsec::next_sequence();
    QS_LOG_ERROR(func, "out buffer is not enough");
    return -2;
  }
  ssl_tcp_parser p;
  // The room check relied on n, so the length the encoder reports must agree with it before
  // success is returned.
  if (p.EncodeFrameInto(key, msg->buf, msg->len, mode, msg->cmd, msg->tranlen, out) != 0 ||
      p.frame_length() != n) {
    QS_LOG_ERROR(func, "EncryptMsg failed.");
    return -2;
  }
  *out_len = static_cast<int>(n);
  return 0;
}

// Decodes the frame at the start of in into msg->buf. msg->len must hold that buffer's capacity on
// entry and becomes the decoded length; cmd, len and tranlen change only on success. The flag in
// the header, not the mode argument, decides whether the body is decrypted.
extern "C" QUILLSEC_API int ssl_parse_packet(const unsigned char *in, int in_len, const char *key,
                                             int /*mode*/, ssl_msg *msg) noexcept {
  QS_PUBLIC_CALL("ssl_parse_packet");
  static constexpr const char *func = "ssl_parse_packet";
  if (in == nullptr || msg == nullptr) {
    QS_REASON(line, "in or msg is null");
    return -1;
  }
  if (in_len < quillsec::header_size) {
    QS_REASON(cause, "%d bytes are less than a frame header", in_len);
    return -1;
  }
  if (msg->buf == nullptr) {
    QS_LOG_ERROR(func, "ssl_parse_packet parameter error");
    return -1;
  }
  const quillsec::decoded_header h = quillsec::read_header(in);
  if (!h.acceptable()) {
    QS_LOG_ERROR(func, "Response message wrong.");
    return -1;
  }
  // acceptable() has capped the body at 0x100000 bytes, so the total is at most 1048640 and the
  // casts to int below lose nothing. Bytes after the frame are ignored.
  const std::int64_t total = quillsec::frame_length(h.body_length);
  if (in_len < total) {
    QS_LOG_ERROR(func, "input buffer length too small. inLen: %d, msgTotalLen: %d", in_len,
                 static_cast<int>(total));
    return -1;
  }
  // The trailer is never compared and nothing here reads it, so it is not
  // kept.
  ssl_tcp_parser p;
  const int r = p.DecryptMsgInto(key, in + quillsec::header_size, static_cast<int>(h.body_length),
                                 h.encrypted(), msg->buf, msg->len);
  if (r == ssl_tcp_parser::decoded_too_long) {
    QS_LOG_ERROR(func, "MSG buffer is not enough");
    return -2;
  }
  if (r != 0) {
    QS_LOG_ERROR(func, "DecryptMsg failed.");
    return -3;
  }
  msg->cmd = h.command;
  msg->len = p.decoded_length();
  // Word 7 is passed on as it travels. In a frame from build_header that is body length minus
  // tranlen, or 0 when tranlen was 0.
  msg->tranlen = static_cast<int>(h.tranlen);
  return 0;
}

// Builds a frame from separate arguments instead of an ssl_msg. *out_len is written on success but
// not read as a capacity, so the caller must provide room for the encoded body plus 64 bytes.
extern "C" QUILLSEC_API int ssl_assemble_msg(unsigned int cmd, const char *key,
                                             const unsigned char *body, int body_len, int tranlen,
                                             unsigned char *out, int *out_len, int mode) noexcept {
  QS_PUBLIC_CALL("ssl_assemble_msg");
  static constexpr const char *func = "ssl_assemble_msg";
  if (body == nullptr || body_len <= 0 || out == nullptr || out_len == nullptr) {
    QS_LOG_ERROR(func, "tcp_send_wait parameter error");
    return -1;
  }
  ssl_tcp_parser p;
  const int r = p.EncodeFrameInto(key, body, body_len, mode, cmd, tranlen, out);
  // Reported for a plain body whose frame passes the 32-bit limit. In mode 1 Encode itself fails
  // at that size, which ends in the -2 below.
  if (r == ssl_tcp_parser::frame_too_long) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return -6;
  }
  if (r != 0) {
    QS_LOG_ERROR(func, "EncryptMsg failed.");
    return -2;
  }
  *out_len = static_cast<int>(p.frame_length());
  return 0;
}

// Takes a frame apart but hands back only the body and its length; command, sequence number and
// tranlen are dropped. *out_len is set on success only.
extern "C" QUILLSEC_API int ssl_disassemble_msg(const char *key, const unsigned char *in,
                                                int in_len, unsigned char *out,
                                                int *out_len) noexcept {
  QS_PUBLIC_CALL("ssl_disassemble_msg");
  static constexpr const char *func = "ssl_disassemble_msg";
  if (in == nullptr || in_len < quillsec::header_size || out == nullptr || out_len == nullptr) {
    QS_LOG_ERROR(func, "tcp_send_wait parameter error");
    return -1;
  }
  const quillsec::decoded_header h = quillsec::read_header(in);
  if (!h.acceptable()) {
    QS_REASON(cause, "no frame: magic 0x%08X, body length %u", h.magic, h.body_length);
    return -8;
  }
  const std::int64_t total = quillsec::frame_length(h.body_length);
  if (in_len < total) {
    QS_LOG_ERROR(func, "input buffer length too small. inLen: %d, msgTotalLen: %d", in_len,
                 static_cast<int>(total));
    return -9;
  }
  // No capacity is given: the caller provides room for in_len - 64 bytes,
  // which no decoded body exceeds.
  ssl_tcp_parser p;
  if (p.DecryptMsgInto(key, in + quillsec::header_size, static_cast<int>(h.body_length),
                       h.encrypted(), out, std::numeric_limits<std::int64_t>::max()) != 0) {
    QS_LOG_ERROR(func, "DecryptMsg failed.");
    return -3;
  }
  *out_len = p.decoded_length();
  return 0;
}
