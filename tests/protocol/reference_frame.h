// An independent frame encoder and decoder for the tests, written from the
// byte table of the frame: big-endian header words, the body (AES-128-CBC
// with PKCS #7 padding, the key string zero-padded to 16 bytes and the fixed
// vector 01..08 00..00), and the lowercase hex MD5 of the body as sent.
// It uses OpenSSL's EVP directly and none of the library's code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillsec::test {

using bytes = std::vector<unsigned char>;

struct reference_message {
  std::uint32_t sequence = 1;
  std::uint32_t command = 0;
  bool encrypted = false;
  std::int32_t tranlen = 0;  // the sender's argument; word 7 is derived from it
  bytes body;                // plaintext
};

// The 16 AES key bytes of a key string.
bytes reference_key(const std::string &key);

// AES-128-CBC of plaintext under the key string, and back (nullopt on a
// padding or length failure).
bytes reference_encrypt(const std::string &key, const bytes &plain);
std::optional<bytes> reference_decrypt(const std::string &key, const bytes &cipher);

// Lowercase hex MD5 of data, 32 characters.
std::string reference_md5_hex(const bytes &data);

// The whole frame.
bytes reference_encode(const std::string &key, const reference_message &m);

// A frame read back: header words in host order and the decoded body.
struct reference_decoded {
  std::uint32_t word[8];
  bytes body;     // decoded
  bytes trailer;  // 32 bytes as received
};
// nullopt when the magic or length is wrong, the bytes are short, or the
// body does not decrypt.
std::optional<reference_decoded> reference_decode(const std::string &key, const bytes &frame);

// Big-endian word at offset.
std::uint32_t be32(const bytes &b, std::size_t offset);

}  // namespace quillsec::test
