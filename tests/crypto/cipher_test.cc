// The six cipher functions: sizes, round trips, agreement with the openssl
// command, the fixed vectors, argument and decryption failures.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cipher.h"
#include "quillsec.h"
#include "support/log_capture.h"
#include "support/run_command.h"

namespace {

using quillsec::test::command_result;
using quillsec::test::log_capture;
using quillsec::test::run_command;
using quillsec::test::to_hex;

using cipher_fn = int (*)(const char *, const unsigned char *, int, unsigned char **, int *);

// One cipher pair as a peer sees it: the openssl command's cipher name and
// the key and vector it must be given.
struct pair {
  const char *name;
  cipher_fn encrypt;
  cipher_fn decrypt;
  const char *enc_func, *dec_func;
  const char *enc_param_error, *dec_param_error;
  int block;
  const char *key;       // NUL-terminated, at least as long as the cipher's key
  const char *key_hex;   // the key bytes that a peer uses
  const char *iv_hex;    // the library's fixed vector ("" for ECB)
  const char *enc_name;  // openssl enc cipher
  bool des;
};

// The vectors as documented in the README, spelled out independently of
// the library's code.
const pair pairs[] = {
    {"des", ssl_des_encrypt, ssl_des_decrypt, "ssl_des_encrypt", "ssl_des_decrypt",
     "ssl_des_encrypt parameter error", "ssl_des_decrypt parameter error", 8, "k3yDES!!",
     "6b33794445532121", "1122334455667788", "-des-cbc", true},
    {"aes128cbc", ssl_aes_encrypt, ssl_aes_decrypt, "ssl_aes_encrypt", "ssl_aes_decrypt",
     "ssl_aes_encrypt parameter error", "ssl_aes_decrypt parameter error", 16, "0123456789abcdef",
     "30313233343536373839616263646566", "01020304050607080000000000000000", "-aes-128-cbc", false},
    {"aes256ecb", ssl_aes_ecb256_encrypt, ssl_aes_ecb256_decrypt, "ssl_aes_ecb256_encrypt",
     "ssl_aes_ecb256_decrypt", "ssl_aes_encrypt parameter error", "ssl_aes_decrypt parameter error",
     16, "0123456789abcdefghijklmnopqrstuv",
     "303132333435363738396162636465666768696a6b6c6d6e6f70717273747576", "", "-aes-256-ecb", false},
};

std::vector<unsigned char> pattern(int n) {
  std::vector<unsigned char> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    v[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 7 + 3);
  return v;
}

std::string as_string(const unsigned char *p, int n) {
  return std::string(reinterpret_cast<const char *>(p), static_cast<std::size_t>(n));
}

// openssl enc with the pair's cipher, key and vector over data.
command_result openssl_enc(const pair &p, bool decrypt, const std::string &data,
                           const std::string &key_hex) {
  std::vector<std::string> args{"openssl", "enc", p.enc_name, "-K", key_hex};
  if (p.iv_hex[0] != '\0') {
    args.push_back("-iv");
    args.push_back(p.iv_hex);
  }
  if (p.des) {
    for (const char *a : {"-provider", "legacy", "-provider", "default"}) args.push_back(a);
  }
  if (decrypt) args.push_back("-d");
  return run_command(args, data);
}

// A result buffer that is released with ssl_free_buffer.
struct result {
  unsigned char *buf = nullptr;
  int len = -7;
  ~result() { ssl_free_buffer(buf); }
  std::string str() const { return as_string(buf, len); }
};

void PrintTo(const pair &p, std::ostream *os) {
  *os << p.name;
}

class Ciphers : public ::testing::TestWithParam<pair> {};

TEST_P(Ciphers, SizesAndRoundTrip) {
  const pair &p = GetParam();
  for (int n : {1, p.block - 1, p.block, p.block + 1, 3 * p.block, 1000}) {
    SCOPED_TRACE(n);
    const auto plain = pattern(n);
    result enc;
    ASSERT_EQ(p.encrypt(p.key, plain.data(), n, &enc.buf, &enc.len), 0);
    EXPECT_EQ(enc.len, (n / p.block + 1) * p.block);
    result dec;
    ASSERT_EQ(p.decrypt(p.key, enc.buf, enc.len, &dec.buf, &dec.len), 0);
    ASSERT_EQ(dec.len, n);
    EXPECT_EQ(std::memcmp(dec.buf, plain.data(), plain.size()), 0);
    EXPECT_EQ(dec.buf[n], 0) << "zero-filled beyond the plaintext";
  }
}

TEST_P(Ciphers, AgreesWithTheOpensslCommand) {
  const pair &p = GetParam();
  for (int n : {1, p.block, 333, 4096}) {
    SCOPED_TRACE(n);
    const auto plain = pattern(n);
    const std::string plain_s = as_string(plain.data(), n);
    result enc;
    ASSERT_EQ(p.encrypt(p.key, plain.data(), n, &enc.buf, &enc.len), 0);

    const command_result theirs_enc = openssl_enc(p, false, plain_s, p.key_hex);
    ASSERT_EQ(theirs_enc.exit_code, 0) << theirs_enc.err;
    EXPECT_EQ(enc.str(), theirs_enc.out);

    const command_result theirs_dec = openssl_enc(p, true, enc.str(), p.key_hex);
    ASSERT_EQ(theirs_dec.exit_code, 0) << theirs_dec.err;
    EXPECT_EQ(theirs_dec.out, plain_s);

    result dec;
    const auto *c = reinterpret_cast<const unsigned char *>(theirs_enc.out.data());
    ASSERT_EQ(p.decrypt(p.key, c, static_cast<int>(theirs_enc.out.size()), &dec.buf, &dec.len), 0);
    EXPECT_EQ(dec.str(), plain_s);
  }
}

TEST_P(Ciphers, ParameterErrorsWriteNothing) {
  const pair &p = GetParam();
  const unsigned char in[4] = {1, 2, 3, 4};
  struct args {
    const char *key;
    const unsigned char *in;
    int len;
    bool null_out, null_out_len;
  };
  std::vector<args> cases{{nullptr, in, 4, false, false},     {p.key, nullptr, 4, false, false},
                          {p.key, in, 0, false, false},       {p.key, in, -1, false, false},
                          {p.key, in, INT_MIN, false, false}, {p.key, in, 4, true, false},
                          {p.key, in, 4, false, true}};
  if (p.des) cases.push_back({"", in, 4, false, false});
  for (cipher_fn fn : {p.encrypt, p.decrypt}) {
    const bool enc = fn == p.encrypt;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(testing::Message() << (enc ? "encrypt" : "decrypt") << " case " << i);
      const args &a = cases[i];
      log_capture log;
      unsigned char sentinel = 0;
      unsigned char *out = &sentinel;
      int out_len = -7;
      EXPECT_EQ(
          fn(a.key, a.in, a.len, a.null_out ? nullptr : &out, a.null_out_len ? nullptr : &out_len),
          -1);
      EXPECT_EQ(out, &sentinel);
      EXPECT_EQ(out_len, -7);
      const auto lines = log.entries();
      ASSERT_EQ(lines.size(), 1u) << log.dump();
      EXPECT_EQ(lines[0].level, "ERROR");
      EXPECT_EQ(lines[0].func, enc ? p.enc_func : p.dec_func);
      EXPECT_EQ(lines[0].message, enc ? p.enc_param_error : p.dec_param_error);
    }
  }
}

TEST_P(Ciphers, BadCiphertextFailsAtTheFinalStep) {
  const pair &p = GetParam();
  const auto plain = pattern(40);
  result enc;
  ASSERT_EQ(p.encrypt(p.key, plain.data(), 40, &enc.buf, &enc.len), 0);
  // A length that is not a multiple of the block size.
  {
    log_capture log;
    unsigned char *out = enc.buf;
    int out_len = -7;
    EXPECT_EQ(p.decrypt(p.key, enc.buf, enc.len - 1, &out, &out_len), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, -7) << "a failed decryption keeps the caller's length";
    EXPECT_TRUE(log.has_error(p.dec_func, "EVP_DecryptFinal_ex error")) << log.dump();
    EXPECT_EQ(ERR_peek_error(), 0u) << "no stale entries in the error queue";
  }
  // The wrong key leaves bad padding. The last byte of the wrong key's
  // plaintext is checked to be no valid padding, so the case is certain.
  {
    // Bit 1, not bit 0: DES ignores the low bit of each key byte.
    std::string wrong = p.key;
    wrong[0] = static_cast<char>(wrong[0] ^ 0x02);
    const std::size_t key_bytes = std::strlen(p.key_hex) / 2;
    const std::string wrong_hex =
        to_hex(reinterpret_cast<const unsigned char *>(wrong.data()), key_bytes);
    std::vector<std::string> args{"openssl", "enc", p.enc_name, "-d", "-nopad", "-K", wrong_hex};
    if (p.iv_hex[0] != '\0') {
      args.push_back("-iv");
      args.push_back(p.iv_hex);
    }
    if (p.des) {
      for (const char *a : {"-provider", "legacy", "-provider", "default"}) args.push_back(a);
    }
    const command_result raw = run_command(args, enc.str());
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    const unsigned last = static_cast<unsigned char>(raw.out.back());
    if (last == 0 || static_cast<int>(last) > p.block) {
      log_capture log;
      unsigned char *out = enc.buf;
      int out_len = -7;
      EXPECT_EQ(p.decrypt(wrong.c_str(), enc.buf, enc.len, &out, &out_len), -1);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(out_len, -7);
      EXPECT_TRUE(log.has_error(p.dec_func, "EVP_DecryptFinal_ex error")) << log.dump();
    }
  }
}

TEST_P(Ciphers, PaddingOnlyBlock) {
  const pair &p = GetParam();
  // The peer's ciphertext of nothing: one block that is all padding.
  const command_result empty = openssl_enc(p, false, "", p.key_hex);
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  ASSERT_EQ(static_cast<int>(empty.out.size()), p.block);
  log_capture log;
  result dec;
  const int rc = p.decrypt(p.key, reinterpret_cast<const unsigned char *>(empty.out.data()),
                           p.block, &dec.buf, &dec.len);
  if (p.des) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(dec.len, 0);
    EXPECT_NE(dec.buf, nullptr) << "DES hands out an empty buffer";
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(dec.buf, nullptr);
    EXPECT_EQ(dec.len, -7);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
}

// OpenSSL's EVP over a library context of the test's own, with the pair's
// key and vector as a peer has them.
class evp_peer {
 public:
  explicit evp_peer(const pair &p) : key_(from_hex(p.key_hex)), iv_(from_hex(p.iv_hex)) {
    // The openssl command's name without its dash: "des-cbc", "aes-128-cbc"...
    cipher_ = EVP_CIPHER_fetch(ctx_, p.enc_name + 1, nullptr);
  }
  ~evp_peer() {
    EVP_CIPHER_free(cipher_);
    OSSL_PROVIDER_unload(legacy_);
    OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  evp_peer(const evp_peer &) = delete;
  evp_peer &operator=(const evp_peer &) = delete;

  // Encrypts whole blocks as they are, without padding.
  std::string encrypt_unpadded(const std::string &plain) const {
    std::string out;
    EXPECT_TRUE(run(true, false, plain, out));
    return out;
  }
  // Decrypts with PKCS #7 padding; false when OpenSSL refuses the padding.
  bool decrypt(const std::string &cipher, std::string &plain) const {
    return run(false, true, cipher, plain);
  }

 private:
  static std::vector<unsigned char> from_hex(const std::string &hex) {
    std::vector<unsigned char> v;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      v.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
  }
  bool run(bool enc, bool padding, const std::string &in, std::string &out) const {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    out.assign(in.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    const bool ok = EVP_CipherInit_ex2(c, cipher_, key_.data(), iv_.empty() ? nullptr : iv_.data(),
                                       enc ? 1 : 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c, padding ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(c, o, &n1, reinterpret_cast<const unsigned char *>(in.data()),
                                     static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(c, o + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(c);
    ERR_clear_error();
    out.resize(ok ? static_cast<std::size_t>(n1 + n2) : 0);
    return ok;
  }

  OSSL_LIB_CTX *ctx_ = OSSL_LIB_CTX_new();
  OSSL_PROVIDER *default_ = OSSL_PROVIDER_load(ctx_, "default");
  OSSL_PROVIDER *legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
  std::vector<unsigned char> key_, iv_;
  EVP_CIPHER *cipher_ = nullptr;
};

TEST_P(Ciphers, PaddingIsAcceptedAndRefusedAsOpensslDoes) {
  const pair &p = GetParam();
  const evp_peer peer(p);
  const int b = p.block;
  // Last blocks of plaintext as they come out of a decryption: every
  // padding length, each with one wrong byte in every place, and last bytes
  // that are no padding length.
  std::vector<std::string> lasts;
  for (int pad = 0; pad <= 255; pad = pad <= b ? pad + 1 : pad * 2 + 1) {
    std::string block(static_cast<std::size_t>(b), 'x');
    for (int i = 0; i < std::min(pad, b); ++i)
      block[static_cast<std::size_t>(b - 1 - i)] = static_cast<char>(pad);
    lasts.push_back(block);
    for (int i = 1; i < std::min(pad, b); ++i) {
      std::string wrong = block;
      wrong[static_cast<std::size_t>(b - 1 - i)] ^= 0x40;
      lasts.push_back(wrong);
    }
  }
  for (const std::string &last : lasts) {
    for (const std::string &head :
         {std::string(), std::string(static_cast<std::size_t>(2 * b), 'h')}) {
      const std::string cipher = peer.encrypt_unpadded(head + last);
      std::string want;
      const bool accepted = peer.decrypt(cipher, want);
      log_capture log;
      result dec;
      const int rc = p.decrypt(p.key, reinterpret_cast<const unsigned char *>(cipher.data()),
                               static_cast<int>(cipher.size()), &dec.buf, &dec.len);
      SCOPED_TRACE(to_hex(reinterpret_cast<const unsigned char *>(last.data()), last.size()));
      if (!accepted) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(dec.len, -7);
        EXPECT_TRUE(log.has_error(p.dec_func, "EVP_DecryptFinal_ex error")) << log.dump();
      } else if (want.empty() && !p.des) {
        EXPECT_EQ(rc, -1);  // an empty AES plaintext, without a line
        EXPECT_TRUE(log.lines().empty()) << log.dump();
      } else {
        ASSERT_EQ(rc, 0) << log.dump();
        EXPECT_EQ(dec.str(), want);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
      }
      EXPECT_EQ(ERR_peek_error(), 0u);
    }
  }
}

TEST_P(Ciphers, OversizedResultIsRefusedNotWrapped) {
  const pair &p = GetParam();
  // (INT_MAX / B + 1) * B does not fit a signed 32-bit length; the call is
  // refused before a byte of the input is read.
  const unsigned char in[1] = {0};
  log_capture log;
  unsigned char *out = reinterpret_cast<unsigned char *>(1);
  int out_len = -7;
  EXPECT_EQ(p.encrypt(p.key, in, INT_MAX, &out, &out_len), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_len, 0) << "a failed encryption that passed validation reports 0";
  EXPECT_TRUE(log.has_error(p.enc_func, "Failed to allocate memory")) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(All, Ciphers, ::testing::ValuesIn(pairs),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(DesKey, ShortKeyIsZeroPaddedAndLongKeyCut) {
  const auto plain = pattern(20);
  const std::string plain_s = as_string(plain.data(), 20);
  struct {
    const char *key;
    const char *peer_hex;
  } cases[] = {
      {"abc", "6162630000000000"}, {"a", "6100000000000000"}, {"abcdefghXYZ", "6162636465666768"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    // Exactly as long as the string: reading past its NUL shows under ASan.
    const std::size_t n = std::strlen(c.key) + 1;
    auto key = std::make_unique<char[]>(n);
    std::memcpy(key.get(), c.key, n);
    result enc;
    ASSERT_EQ(ssl_des_encrypt(key.get(), plain.data(), 20, &enc.buf, &enc.len), 0);
    const command_result theirs =
        run_command({"openssl", "enc", "-des-cbc", "-provider", "legacy", "-provider", "default",
                     "-K", c.peer_hex, "-iv", "1122334455667788"},
                    plain_s);
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(enc.str(), theirs.out);
    result dec;
    ASSERT_EQ(ssl_des_decrypt(key.get(), enc.buf, enc.len, &dec.buf, &dec.len), 0);
    EXPECT_EQ(dec.str(), plain_s);
  }
}

TEST(CipherCore, FixedVectorsAndBlockSizes) {
  using namespace quillsec::crypto;
  unsigned char iv[16];
  fixed_iv(cipher_kind::des_cbc, iv);
  EXPECT_EQ(to_hex(iv, 16), "11223344556677880000000000000000");
  fixed_iv(cipher_kind::aes_128_cbc, iv);
  EXPECT_EQ(to_hex(iv, 16), "01020304050607080000000000000000");
  fixed_iv(cipher_kind::aes_256_ecb, iv);
  EXPECT_EQ(to_hex(iv, 16), "00000000000000000000000000000000");
  EXPECT_EQ(block_size(cipher_kind::des_cbc), 8);
  EXPECT_EQ(block_size(cipher_kind::aes_128_cbc), 16);
  EXPECT_EQ(block_size(cipher_kind::aes_256_ecb), 16);
  EXPECT_NE(cipher(cipher_kind::des_cbc), nullptr);

  // The core writes the same bytes as the exported function.
  const auto plain = pattern(50);
  const auto *key = reinterpret_cast<const unsigned char *>("0123456789abcdef");
  unsigned char out[64];
  const int n = encrypt_into(cipher_kind::aes_128_cbc, key, plain.data(), 50, out, "core");
  ASSERT_EQ(n, 64);
  result enc;
  ASSERT_EQ(ssl_aes_encrypt("0123456789abcdef", plain.data(), 50, &enc.buf, &enc.len), 0);
  EXPECT_EQ(enc.str(), as_string(out, n));
  unsigned char back[64];
  EXPECT_EQ(decrypt_into(cipher_kind::aes_128_cbc, key, out, n, back, "core"), 50);
  EXPECT_EQ(std::memcmp(back, plain.data(), 50), 0);
}

TEST(CipherCore, HostContextAndErrorQueueUntouched) {
  // An entry the host program left in the queue before the call.
  ERR_raise(ERR_LIB_USER, 42);
  const unsigned long host_entry = ERR_peek_last_error();
  const unsigned char junk[9] = {};
  unsigned char *out = nullptr;
  int out_len = 0;
  {
    log_capture log;
    EXPECT_EQ(ssl_des_decrypt("key", junk, 9, &out, &out_len), -1);
    EXPECT_EQ(ssl_aes_decrypt("0123456789abcdef", junk, 9, &out, &out_len), -1);
    // Bad padding: under the wrong key these ciphertexts decrypt to bytes
    // that end in no valid padding (the calls would succeed otherwise).
    for (const pair &p : pairs) {
      const unsigned char zeros[32] = {};
      result wrong;
      ASSERT_EQ(p.encrypt(p.key, zeros, 32, &wrong.buf, &wrong.len), 0);
      EXPECT_EQ(
          p.decrypt("another key, another key, another", wrong.buf, wrong.len, &out, &out_len), -1)
          << p.name;
    }
  }
  EXPECT_EQ(ERR_peek_last_error(), host_entry) << "ours are dropped, the host's kept";
  EXPECT_EQ(ERR_get_error(), host_entry);
  EXPECT_EQ(ERR_peek_error(), 0u) << "and nothing else";
  ERR_clear_error();
  // DES comes from the library's own context: the host's default context has
  // not gained the legacy provider.
  result enc;
  ASSERT_EQ(ssl_des_encrypt("key", junk, 9, &enc.buf, &enc.len), 0);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
}

TEST(CipherCore, AlgorithmsOutliveTheLastUninit) {
  const auto plain = pattern(30);
  result before;
  ASSERT_EQ(ssl_des_encrypt("key", plain.data(), 30, &before.buf, &before.len), 0);
  ssl_init();
  ssl_uninit();
  result after;
  ASSERT_EQ(ssl_des_encrypt("key", plain.data(), 30, &after.buf, &after.len), 0);
  EXPECT_EQ(after.str(), before.str());
}

TEST(CipherCore, ConcurrentFirstUse) {
  // Several threads make the shared algorithms at once; all agree.
  const auto plain = pattern(100);
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        result enc;
        if (ssl_aes_encrypt("0123456789abcdef", plain.data(), 100, &enc.buf, &enc.len) != 0) return;
        result dec;
        if (ssl_aes_decrypt("0123456789abcdef", enc.buf, enc.len, &dec.buf, &dec.len) != 0) return;
        if (dec.str() != as_string(plain.data(), 100)) return;
        results[t] = enc.str();
      }
    });
  }
  for (auto &th : threads) th.join();
  for (const auto &r : results) {
    EXPECT_EQ(r.size(), 112u);
    EXPECT_EQ(r, results[0]);
  }
}

}  // namespace
