/*
 * Encodes message bodies into frames and decodes them again, keeping the state of the current
 * message in the parser. Encode sets the flag, body and digest, BuildHeader turns them into a
 * header, and WriteFrame or Frame produces the bytes, so the steps must run in that order. A
 * ciphertext is written at its final place in a frame, owned or the caller's, while a plain body
 * stays in the caller's memory until the frame is written. Decoding learns the plaintext length
 * from the decryptor before it picks a destination, so capacity and overlap are settled before any
 * output.
 */
#include "protocol/ssl_tcp_parser.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "crypto/digest.h"
#include "crypto/kept_contexts.h"
#include "crypto/wipe.h"
#include "log.h"
#include "protocol/body_cipher.h"

namespace quillsec {
namespace {

// Shared by the argument check and Encode, so failures reached through EncodeFrameInto are logged
// under this name too.
constexpr const char *encrypt_func = "ssl_tcp_parser::EncryptMsg";
constexpr const char *decrypt_func = "ssl_tcp_parser::DecryptMsg";

// A work buffer that is written in full before it is read, so it is not
// zero-filled. Null when n does not fit a signed 32-bit length or memory
// runs out.
std::unique_ptr<unsigned char[]> new_work_buffer(std::int64_t n) noexcept {
  if (n <= 0 || n > std::numeric_limits<std::int32_t>::max()) return nullptr;
  return std::unique_ptr<unsigned char[]>(
      new (std::nothrow) unsigned char[static_cast<std::size_t>(n)]);
}

// Treats both ranges as half-open, so buffers that merely touch do not overlap: 64 bytes at 100
// and 10 bytes at 164 give false. The addresses are compared as integers because ordering pointers
// into different objects is unspecified.
bool overlaps(const unsigned char *a, std::int64_t a_len, const unsigned char *b,
              std::int64_t b_len) noexcept {
  const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + static_cast<std::uintptr_t>(b_len) && y < x + static_cast<std::uintptr_t>(a_len);
}

bool missing_key(const char *key) noexcept {
  return key == nullptr || key[0] == '\0';
}

}  // namespace

// Touches no parser state, so it can run before a parser exists, as in ssl_generate_packet. Any
// nonzero mode needs a key, although only mode 1 encrypts.
bool ssl_tcp_parser::CheckEncryptArgs(const char *key, const unsigned char *body, int len,
                                      int mode) noexcept {
  if (body == nullptr || len <= 0) {
    QS_LOG_ERROR(encrypt_func, "EncryptMsg parameter error. len:%d", len);
    return false;
  }
  if (mode != 0 && missing_key(key)) {
    // Only a null or empty key gets here, so no key material is logged.
    QS_LOG_ERROR(encrypt_func, "key parameter error. key:%s", key == nullptr ? "NULL" : key);
    return false;
  }
  return true;
}

// Must match what Encode produces, since callers size buffers by it. In mode 1 padding is added
// even to whole blocks: 16 bytes become 32.
std::int64_t ssl_tcp_parser::EncodedLength(int len, int mode) noexcept {
  return mode == 1 ? aes_body_length(len) : len;
}

// Leaves the header unbuilt; BuildHeader has to follow before the frame is complete.
int ssl_tcp_parser::EncryptMsg(const char *key, const unsigned char *body, int len,
                               int mode) noexcept {
  if (!CheckEncryptArgs(key, body, len, mode)) return -1;
  return Encode(key, body, len, mode, nullptr);
}

// Expects arguments that passed CheckEncryptArgs. A non-null frame is the caller's buffer, with
// room for the whole frame and no overlap with body; null makes mode 1 allocate its own.
int ssl_tcp_parser::Encode(const char *key, const unsigned char *body, int len, int mode,
                           unsigned char *frame) noexcept {
  // The previous frame is freed before body is read, so body must not point into it. A failure
  // below leaves body_ null, and Frame() then returns null.
  frame_.reset();
  body_ = nullptr;
  std::memset(digest_, 0, sizeof digest_);
  // The thread's kept contexts, found once for the cipher and the digest.
  crypto::thread_contexts *const kept = crypto::this_thread();
  if (mode == 1) {
    // Travels as 0xFFFFFFFF, the one value that decoded_header::encrypted() accepts.
    flag_ = -1;
    // The ciphertext goes straight into the frame it will travel in.
    const std::int64_t n = aes_body_length(len);
    const std::int64_t total = quillsec::frame_length(static_cast<std::uint32_t>(n));
    std::unique_ptr<unsigned char[]> own;
    if (frame == nullptr) {
      own = new_work_buffer(total);
      frame = own.get();
    } else if (total > std::numeric_limits<std::int32_t>::max()) {
      frame = nullptr;  // as a work buffer of that size would not be had
    }
    if (frame == nullptr) {
      QS_LOG_ERROR(encrypt_func, "Failed to allocate memory");
      return -1;
    }
    const body_key k(key);
    const int got = aes_body_encrypt(k, body, len, frame + header_size, kept);
    if (got <= 0) return -1;
    body_len_ = got;
    // Ownership moves only after the cipher succeeded. With a caller's buffer own is empty, so
    // frame_ stays null and body_ points into that buffer.
    frame_ = std::move(own);
    body_ = frame + header_size;
  } else {
    flag_ = 0;
    body_len_ = len;
    // Not copied: the caller's bytes must stay valid and unchanged until the frame is written, or
    // the digest taken below no longer fits them.
    body_ = body;
  }
  // The digest text of the encoded bytes; if it cannot be had the trailer
  // stays zero, as the digest's result is not examined.
  char hex[64] = {};
  if (crypto::md5_hex(body_, body_len_, hex, kept) >= 0) std::memcpy(digest_, hex, sizeof digest_);
  return 0;
}

// Returns 0, -1 for bad arguments or a failed encoding, or frame_too_long. When out and body
// overlap in mode 1, the ciphertext is built in an owned frame and copied over afterwards.
int ssl_tcp_parser::EncodeFrameInto(const char *key, const unsigned char *body, int len, int mode,
                                    std::uint32_t command, std::int32_t tranlen,
                                    unsigned char *out) noexcept {
  if (!CheckEncryptArgs(key, body, len, mode)) return -1;
  // Encrypted straight into out only when that cannot overwrite the body
  // before it is read; a plain body is moved into place by WriteFrame.
  const bool straight =
      mode == 1 && !overlaps(out, frame_overhead + aes_body_length(len), body, len);
  if (Encode(key, body, len, mode, straight ? out : nullptr) != 0) return -1;
  // Draws the sequence number before the length check, so a plain body that is too long still uses
  // one up.
  BuildHeader(command, tranlen);
  if (frame_length() > std::numeric_limits<std::int32_t>::max()) return frame_too_long;
  if (straight) {
    write_frame_around(out, header_, body_len_, digest_);
  } else {
    WriteFrame(out);
  }
  return 0;
}

// Each call draws a new sequence number. An owned frame gets its header and trailer at once;
// otherwise only header_ is kept for a later write.
void ssl_tcp_parser::BuildHeader(std::uint32_t command, std::int32_t tranlen) noexcept {
  header_ = build_header(flag_, body_len_, command, tranlen);
  if (frame_ != nullptr) write_frame_around(frame_.get(), header_, body_len_, digest_);
}

void ssl_tcp_parser::WriteFrame(unsigned char *out) const noexcept {
  if (frame_ != nullptr) {
    std::memcpy(out, frame_.get(), static_cast<std::size_t>(frame_length()));
  } else {
    // write_frame moves the body before it writes the header, so a plain body may overlap out.
    write_frame(out, header_, body_, body_len_, digest_);
  }
}

// Builds the frame of a plain body on first use and keeps it, so later calls return the same
// pointer. It stays valid until the next encoding or release().
const unsigned char *ssl_tcp_parser::Frame() noexcept {
  if (frame_ == nullptr && body_ != nullptr) {
    auto frame = new_work_buffer(frame_length());
    if (frame == nullptr) return nullptr;
    write_frame(frame.get(), header_, body_, body_len_, digest_);
    frame_ = std::move(frame);
    // From here on the parser no longer depends on the caller's body.
    body_ = frame_.get() + header_size;
  }
  return frame_.get();
}

// Decodes into a buffer the parser owns. decoded_ is set only once the whole plaintext is there,
// so a failed decryption leaves it null.
int ssl_tcp_parser::DecryptMsg(const char *key, const unsigned char *body, int len,
                               bool encrypted) noexcept {
  if (body == nullptr || len <= 0) {
    QS_LOG_ERROR(decrypt_func, "DecryptMsg parameter error len:%d", len);
    return -1;
  }
  if (encrypted && missing_key(key)) {
    QS_LOG_ERROR(decrypt_func, "key parameter error key:%s", key == nullptr ? "NULL" : key);
    return -1;
  }
  decoded_.reset();
  decoded_len_ = 0;
  if (!encrypted) {
    flag_ = 0;
    auto out = new_work_buffer(len);
    if (out == nullptr) {
      QS_LOG_ERROR(decrypt_func, "Failed to allocate memory");
      return -1;
    }
    std::memcpy(out.get(), body, static_cast<std::size_t>(len));
    decoded_ = std::move(out);
    decoded_len_ = len;
    return 0;
  }
  flag_ = -1;
  aes_body_decryptor d(crypto::this_thread());
  const body_key k(key);
  const int n = d.open(k, body, len);
  if (n <= 0) return -1;
  auto out = new_work_buffer(n);
  if (out == nullptr) {
    QS_LOG_ERROR(decrypt_func, "Failed to allocate memory");
    return -1;
  }
  if (d.finish(out.get()) != 0) return -1;
  decoded_ = std::move(out);
  decoded_len_ = n;
  return 0;
}

// Decodes into the caller's buffer and leaves decoded_ alone. out may overlap body.
int ssl_tcp_parser::DecryptInto(const char *key, const unsigned char *body, int len, bool encrypted,
                                unsigned char *out, std::int64_t capacity) noexcept {
  if (body == nullptr || len <= 0) {
    QS_LOG_ERROR(decrypt_func, "DecryptMsg parameter error len:%d", len);
    return -1;
  }
  if (encrypted && missing_key(key)) {
    QS_LOG_ERROR(decrypt_func, "key parameter error key:%s", key == nullptr ? "NULL" : key);
    return -1;
  }
  if (!encrypted) {
    flag_ = 0;
    // Set before the capacity check, so the needed length is known even when decoded_too_long is
    // returned.
    decoded_len_ = len;
    if (len > capacity) return decoded_too_long;
    std::memmove(out, body, static_cast<std::size_t>(len));
    return 0;
  }
  flag_ = -1;
  aes_body_decryptor d(crypto::this_thread());
  const body_key k(key);
  const int n = d.open(k, body, len);
  if (n <= 0) return -1;
  decoded_len_ = n;
  // open() has written only to the decryptor's own buffer, so out is still untouched here.
  if (n > capacity) return decoded_too_long;
  if (!overlaps(out, n, body, len)) return d.finish(out);
  // The cipher does not work on partly overlapping buffers: through a copy.
  auto tmp = new_work_buffer(n);
  if (tmp == nullptr) {
    QS_LOG_ERROR(decrypt_func, "Failed to allocate memory");
    return -1;
  }
  if (d.finish(tmp.get()) != 0) return -1;
  std::memmove(out, tmp.get(), static_cast<std::size_t>(n));
  // The temporary copy holds plaintext, so it is wiped before its memory is freed.
  crypto::wipe(tmp.get(), static_cast<std::size_t>(n));
  return 0;
}

// Wipes the decoded body before freeing it, and clears body_ because it may point into the frame
// just freed.
void ssl_tcp_parser::release() noexcept {
  frame_.reset();
  body_ = nullptr;
  if (decoded_ != nullptr) crypto::wipe(decoded_.get(), static_cast<std::size_t>(decoded_len_));
  decoded_.reset();
}

}  // namespace quillsec
