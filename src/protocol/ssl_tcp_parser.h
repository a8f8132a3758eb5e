// The body codec of one message exchange: encodes an outgoing body (plain or
// AES-128-CBC) with its MD5 hex digest and header, and decodes the body of a
// received frame. One record per direction and exchange, on the owner's
// stack; the destructor releases what it holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "protocol/frame.h"

namespace quillsec {

class ssl_tcp_parser {
 public:
  ssl_tcp_parser() noexcept = default;
  ~ssl_tcp_parser() {
    if (decoded_ != nullptr) release();
  }
  ssl_tcp_parser(const ssl_tcp_parser &) = delete;
  ssl_tcp_parser &operator=(const ssl_tcp_parser &) = delete;

  // ---- Outgoing -----------------------------------------------------------

  // Encodes len bytes of body. Mode 1 encrypts them with AES-128-CBC under
  // key (flag -1); any other mode keeps them plain (flag 0), and every mode
  // but 0 requires a non-empty key. A key shorter than 16 bytes is used
  // zero-padded to 16; of a longer one the first 16 bytes count. Then takes
  // the MD5 hex digest of the encoded bytes. Returns 0, or -1 after logging
  // (under "ssl_tcp_parser::EncryptMsg", or the cipher's own lines).
  // A plain body is not copied: the record refers to the caller's bytes,
  // which must stay as they are until the frame has been written.
  int EncryptMsg(const char *key, const unsigned char *body, int len, int mode) noexcept;

  // The argument checks of EncryptMsg, with its lines: false for a null body,
  // len <= 0, or a missing key where the mode needs one.
  static bool CheckEncryptArgs(const char *key, const unsigned char *body, int len,
                               int mode) noexcept;
  // The length EncryptMsg gives len valid bytes in mode.
  static std::int64_t EncodedLength(int len, int mode) noexcept;

  // Builds the outgoing header from the flag and length that EncryptMsg set,
  // with command and tranlen; draws the next sequence number.
  void BuildHeader(std::uint32_t command, std::int32_t tranlen) noexcept;

  // The outgoing frame after EncryptMsg and BuildHeader: its length
  // (encoded body + 64), and the frame written into out (frame_length()
  // bytes; out may overlap the caller's plain body).
  std::int64_t frame_length() const noexcept { return body_len_ + std::int64_t{frame_overhead}; }
  void WriteFrame(unsigned char *out) const noexcept;

  // EncryptMsg, BuildHeader and WriteFrame in one, with their results and
  // lines: the frame is written into out, which has room for
  // EncodedLength(len, mode) + 64 bytes. An encrypted body is encrypted
  // straight into out when out does not overlap the body (no work buffer).
  // Returns 0, -1 when encoding failed (out untouched, but for a failure of
  // the cipher itself, which clears the body's room), or frame_too_long
  // when the frame has no 32-bit length (out untouched, nothing logged; the
  // header, and so a sequence number, was drawn).
  static constexpr int frame_too_long = 1;
  int EncodeFrameInto(const char *key, const unsigned char *body, int len, int mode,
                      std::uint32_t command, std::int32_t tranlen, unsigned char *out) noexcept;

  // The outgoing frame, contiguous, owned by the record: an encrypted body
  // is encoded in place inside it; a plain one is copied in on the first
  // call. Null when that copy cannot be allocated (nothing is logged: the
  // caller logs its own "Failed to allocate memory").
  const unsigned char *Frame() noexcept;

  // ---- Incoming -----------------------------------------------------------

  // Decodes and keeps the header of a received frame (its first 32 bytes).
  const decoded_header &ReadHeader(const unsigned char *first32) noexcept {
    rx_header_ = read_header(first32);
    return rx_header_;
  }
  // Keeps the trailer of the received frame whose header ReadHeader read;
  // the frame's body_length + 64 bytes must be there. Never compared.
  void KeepTrailer(const unsigned char *frame) noexcept {
    rx_trailer_ = read_trailer(frame, rx_header_.body_length);
  }

  // Decodes a received body of len bytes into the record: decrypted when
  // encrypted (the received flag is 0xFFFFFFFF; a key is then required),
  // copied otherwise. Returns 0, or -1 after logging (under
  // "ssl_tcp_parser::DecryptMsg", or the cipher's own lines).
  int DecryptMsg(const char *key, const unsigned char *body, int len, bool encrypted) noexcept;

  // Decodes like DecryptMsg, with the same results and lines, but straight
  // into out, and only when the decoded body fits in capacity bytes. Returns
  // 0 when stored (decoded_length() bytes at out), -1 when decoding failed,
  // or decoded_too_long when the decoded body is longer than capacity
  // (decoded_length() tells how long; nothing is logged). On
  // decoded_too_long and on every decoding failure out is untouched: the
  // padding is checked before anything is written (only a cipher that fails
  // after that check, which OpenSSL's AES does not, could leave part of the
  // plaintext). out may overlap body.
  static constexpr int decoded_too_long = 1;
  int DecryptMsgInto(const char *key, const unsigned char *body, int len, bool encrypted,
                     unsigned char *out, std::int64_t capacity) noexcept {
    // A plain body is a move; everything else goes the long way.
    if (encrypted || body == nullptr || len <= 0)
      return DecryptInto(key, body, len, encrypted, out, capacity);
    flag_ = 0;
    decoded_len_ = len;
    if (len > capacity) return decoded_too_long;
    std::memmove(out, body, static_cast<std::size_t>(len));
    return 0;
  }

  // Releases the encoded and the decoded body; the record can be used again.
  void release() noexcept;

  // ---- Fields -------------------------------------------------------------

  std::int32_t flag() const noexcept { return flag_; }  // 0 plain, -1 encrypted
  const msg_header &header() const noexcept { return header_; }
  const unsigned char *digest() const noexcept { return digest_; }  // 32 chars, no NUL
  const unsigned char *body() const noexcept { return body_; }      // encoded outgoing body
  std::int32_t body_length() const noexcept { return body_len_; }
  const decoded_header &received_header() const noexcept { return rx_header_; }
  const msg_trailer &received_trailer() const noexcept { return rx_trailer_; }
  const unsigned char *decoded_body() const noexcept { return decoded_.get(); }
  std::int32_t decoded_length() const noexcept { return decoded_len_; }

 private:
  int DecryptInto(const char *key, const unsigned char *body, int len, bool encrypted,
                  unsigned char *out, std::int64_t capacity) noexcept;
  // EncryptMsg after its argument checks: an encrypted body goes to
  // frame + header_size when frame is given, else into a frame of the
  // record's own.
  int Encode(const char *key, const unsigned char *body, int len, int mode,
             unsigned char *frame) noexcept;

  // The pointers and lengths start at zero; the header, digest and received
  // header and trailer are written before they are read (BuildHeader,
  // EncryptMsg, ReadHeader, KeepTrailer) and are left unfilled, so that a
  // record costs nothing to set up on the readers' fast path.
  std::int32_t flag_ = 0;
  std::int32_t body_len_ = 0;
  std::int32_t decoded_len_ = 0;
  const unsigned char *body_ = nullptr;     // inside frame_, or the caller's plain body
  std::unique_ptr<unsigned char[]> frame_;  // header, encoded body, trailer
  std::unique_ptr<unsigned char[]> decoded_;
  msg_header header_;
  unsigned char digest_[32];
  decoded_header rx_header_;
  msg_trailer rx_trailer_;
};

}  // namespace quillsec
