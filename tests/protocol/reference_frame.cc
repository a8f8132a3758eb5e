/*
 * Builds and reads frames through OpenSSL alone, to give the tests their expected values.
 * reference_encode encrypts the body if asked, then writes eight header words, the body and the
 * hex MD5 of the body as sent; reference_decode takes the same layout apart. Both directions of
 * AES go through run_cipher. The trailer is handed back as received, so comparing it is up to the
 * caller.
 */
#include "reference_frame.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace quillsec::test {
namespace {

constexpr unsigned char aes_iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};

struct ctx_free {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

std::optional<bytes> run_cipher(bool enc, const std::string &key, const bytes &in) {
  std::unique_ptr<EVP_CIPHER_CTX, ctx_free> ctx(EVP_CIPHER_CTX_new());
  const bytes k = reference_key(key);
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.data(), aes_iv, enc ? 1 : 0) != 1)
    return std::nullopt;
  // Padding adds 1 to 16 bytes, so 40 bytes grow to 48 and 48 grow to 64.
  bytes out(in.size() + 16);
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
    return std::nullopt;
  // When decrypting, a partial last block or bad padding shows up here and not in the update.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

void put32(bytes &b, std::uint32_t w) {
  b.push_back(static_cast<unsigned char>(w >> 24));
  b.push_back(static_cast<unsigned char>(w >> 16));
  b.push_back(static_cast<unsigned char>(w >> 8));
  b.push_back(static_cast<unsigned char>(w));
}

}  // namespace

bytes reference_key(const std::string &key) {
  bytes k(16, 0);
  // A NUL ends the key even inside the string, so "a" and "a" filled up with NULs give the same 16
  // bytes.
  for (std::size_t i = 0; i < key.size() && i < 16 && key[i] != '\0'; ++i)
    k[i] = static_cast<unsigned char>(key[i]);
  return k;
}

bytes reference_encrypt(const std::string &key, const bytes &plain) {
  return run_cipher(true, key, plain).value();
}

std::optional<bytes> reference_decrypt(const std::string &key, const bytes &cipher) {
  return run_cipher(false, key, cipher);
}

std::string reference_md5_hex(const bytes &data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    hex += two;
  }
  return hex;
}

bytes reference_encode(const std::string &key, const reference_message &m) {
  const bytes body = m.encrypted ? reference_encrypt(key, m.body) : m.body;
  const auto n = static_cast<std::uint32_t>(body.size());
  bytes f;
  put32(f, 0x9EBAACE9u);
  put32(f, 0x01000000u);
  put32(f, m.sequence);
  put32(f, 0);
  put32(f, m.command);
  put32(f, m.encrypted ? 0xFFFFFFFFu : 0u);
  put32(f, n);
  // n is the length as sent: 100 plain bytes with tranlen 4 give 96, but 108 once encryption has
  // padded them to 112.
  put32(f, m.tranlen == 0 ? 0u : n - static_cast<std::uint32_t>(m.tranlen));
  f.insert(f.end(), body.begin(), body.end());
  const std::string hex = reference_md5_hex(body);
  f.insert(f.end(), hex.begin(), hex.end());
  return f;
}

std::uint32_t be32(const bytes &b, std::size_t offset) {
  return std::uint32_t{b.at(offset)} << 24 | std::uint32_t{b.at(offset + 1)} << 16 |
         std::uint32_t{b.at(offset + 2)} << 8 | std::uint32_t{b.at(offset + 3)};
}

std::optional<reference_decoded> reference_decode(const std::string &key, const bytes &frame) {
  if (frame.size() < 32) return std::nullopt;
  reference_decoded d{};
  for (int i = 0; i < 8; ++i) d.word[i] = be32(frame, 4 * static_cast<std::size_t>(i));
  const std::uint32_t n = d.word[6];
  // The limit on n is tested before n + 64u, which could wrap in 32 bits for a huge n. The 64 is
  // the header plus the trailer.
  if (d.word[0] != 0x9EBAACE9u || n > 0x100000u || frame.size() < n + 64u) return std::nullopt;
  const bytes body(frame.begin() + 32, frame.begin() + 32 + n);
  d.trailer.assign(frame.begin() + 32 + n, frame.begin() + 64 + n);
  if (d.word[5] == 0xFFFFFFFFu) {
    auto plain = reference_decrypt(key, body);
    if (!plain) return std::nullopt;
    d.body = *plain;
  } else {
    d.body = body;
  }
  return d;
}

}  // namespace quillsec::test
