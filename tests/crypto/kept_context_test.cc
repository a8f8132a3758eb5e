// The cipher, digest, Base64 and frame calls keep one OpenSSL context per
// thread between calls. Whatever order the calls come in, failures between
// them included, each gives the bytes that fresh contexts give; threads use
// their own; a thread that ends releases its contexts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/kept_contexts.h"
#include "quillsec.h"
#include "support/log_capture.h"

namespace {

using quillsec::test::log_capture;
using bytes = std::vector<unsigned char>;

bytes pattern(int n, int seed) {
  bytes v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    v[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * seed + 5);
  return v;
}

// ---- The reference: fresh contexts of a library context of the test's own --

struct reference_algorithms {
  OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
  OSSL_PROVIDER *def = OSSL_PROVIDER_load(ctx, "default");
  OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(ctx, "legacy");
  EVP_CIPHER *des = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
  EVP_CIPHER *aes = EVP_CIPHER_fetch(ctx, "AES-128-CBC", nullptr);
  EVP_CIPHER *ecb = EVP_CIPHER_fetch(ctx, "AES-256-ECB", nullptr);
  EVP_MD *md5 = EVP_MD_fetch(ctx, "MD5", nullptr);
  ~reference_algorithms() {
    EVP_CIPHER_free(des);
    EVP_CIPHER_free(aes);
    EVP_CIPHER_free(ecb);
    EVP_MD_free(md5);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(def);
    OSSL_LIB_CTX_free(ctx);
  }
};

const reference_algorithms &ref() {
  static const reference_algorithms r;
  return r;
}

using cipher_fn = int (*)(const char *, const unsigned char *, int, unsigned char **, int *);

enum class algo { des, aes, ecb };

struct cipher_pair {
  algo a;
  cipher_fn encrypt, decrypt;
};
const cipher_pair pairs[] = {{algo::des, ssl_des_encrypt, ssl_des_decrypt},
                             {algo::aes, ssl_aes_encrypt, ssl_aes_decrypt},
                             {algo::ecb, ssl_aes_ecb256_encrypt, ssl_aes_ecb256_decrypt}};

// The library's fixed vectors, as its README gives them.
bytes fresh_cipher(algo a, bool enc, const std::string &key, const bytes &in) {
  static const unsigned char des_iv[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  static const unsigned char aes_iv[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  const EVP_CIPHER *c = a == algo::des ? ref().des : a == algo::aes ? ref().aes : ref().ecb;
  const unsigned char *iv = a == algo::des ? des_iv : a == algo::aes ? aes_iv : nullptr;
  unsigned char k[32] = {};
  std::memcpy(k, key.data(), std::min<std::size_t>(key.size(), 32));
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, c, nullptr, k, iv, enc ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::string fresh_md5_hex(const unsigned char *p, std::size_t n) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(p, n, d, &len, ref().md5, nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < len; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// ---- The library's calls ----------------------------------------------------

struct result {
  unsigned char *buf = nullptr;
  int len = 0;
  int rc = -7;
  ~result() { ssl_free_buffer(buf); }
  bytes vec() const { return buf != nullptr ? bytes(buf, buf + len) : bytes{}; }
};

// A call of the library (its lines go to the test's log capture), checked against what fresh
// contexts give (or, for a call that must fail, against its failure).
struct step {
  std::string name;
  std::function<bool()> run;  // true when the call gave the expected bytes
};

std::vector<step> make_steps() {
  std::vector<step> steps;
  // AES reads 16 or 32 key bytes whatever the string; DES stops at the NUL.
  const std::string keys[] = {"0123456789abcdefghijklmnopqrstuv",
                              "ZYXWVUTSRQPONMLKJIHGFEDCBA987654",
                              std::string("k3y") + std::string(29, '\0')};
  for (const cipher_pair &p : pairs) {
    for (const std::string &key : keys) {
      // 1008 and 1024 bytes: either side of the length up to which the
      // plaintext is padded and encrypted in the output buffer.
      for (int n : {1, 16, 100, 1008, 1024, 5000}) {
        const bytes plain = pattern(n, static_cast<int>(key[0]));
        const bytes cipher = fresh_cipher(p.a, true, key, plain);
        steps.push_back({"encrypt", [=] {
                           result r;
                           r.rc = p.encrypt(key.c_str(), plain.data(), n, &r.buf, &r.len);
                           return r.rc == 0 && r.vec() == cipher;
                         }});
        steps.push_back({"decrypt", [=] {
                           result r;
                           r.rc = p.decrypt(key.c_str(), cipher.data(),
                                            static_cast<int>(cipher.size()), &r.buf, &r.len);
                           // The bytes after the plaintext are zero.
                           return r.rc == 0 && r.vec() == plain &&
                                  std::all_of(r.buf + r.len, r.buf + cipher.size(),
                                              [](unsigned char b) { return b == 0; });
                         }});
      }
    }
    // Failures that stop in the final step with blocks already decrypted:
    // a wrong key (bad padding) and a length that is no whole number of
    // blocks.
    const bytes plain = pattern(200, 3);
    const bytes cipher = fresh_cipher(p.a, true, keys[0], plain);
    steps.push_back({"decrypt with a wrong key", [=] {
                       result r;
                       // The wrong key is chosen so that the padding does not
                       // pass by chance.
                       r.rc = p.decrypt(keys[1].c_str(), cipher.data(),
                                        static_cast<int>(cipher.size()), &r.buf, &r.len);
                       return r.rc == -1 && r.buf == nullptr;
                     }});
    steps.push_back({"decrypt a broken length", [=] {
                       result r;
                       r.rc = p.decrypt(keys[0].c_str(), cipher.data(),
                                        static_cast<int>(cipher.size()) - 3, &r.buf, &r.len);
                       return r.rc == -1 && r.buf == nullptr;
                     }});
  }
  for (int n : {1, 64, 3000}) {
    const bytes data = pattern(n, 11);
    const std::string hex = fresh_md5_hex(data.data(), data.size());
    steps.push_back({"md5", [=] {
                       char out[33] = {};
                       int len = 0;
                       return ssl_md5_digest(data.data(), n, out, &len) == 0 && out == hex;
                     }});
  }
  // Base64 lines through the streaming decoder, and a text it refuses.
  for (int n : {2, 3000}) {
    const bytes data = pattern(n, 13);
    std::string text(static_cast<std::size_t>(4 * ((n + 2) / 3) + 1), '\0');
    text.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), data.data(), n)));
    for (std::size_t i = 64; i < text.size(); i += 65) text.insert(i, "\n");
    steps.push_back({"base64 decode", [=] {
                       result r;
                       r.rc =
                           ssl_base64_decode(reinterpret_cast<const unsigned char *>(text.data()),
                                             static_cast<int>(text.size()), &r.buf, &r.len);
                       return r.rc == 0 && r.vec() == data;
                     }});
  }
  steps.push_back({"base64 decode of a broken text", [] {
                     result r;
                     const std::string text = "QU*D\n";
                     r.rc = ssl_base64_decode(reinterpret_cast<const unsigned char *>(text.data()),
                                              static_cast<int>(text.size()), &r.buf, &r.len);
                     return r.rc == -1;
                   }});
  // Frames with encrypted bodies, small and large (the large one is
  // decrypted from its last block backwards), and one read with a wrong key.
  for (const std::string &key : {std::string("0123456789abcdef"), std::string("another key")}) {
    for (int n : {40, 9000}) {
      const bytes body = pattern(n, 17);
      const bytes cipher = fresh_cipher(algo::aes, true, key, body);
      const std::string trailer = fresh_md5_hex(cipher.data(), cipher.size());
      steps.push_back(
          {"frame", [=] {
             bytes frame(cipher.size() + 64);
             int len = 0;
             if (ssl_assemble_msg(7, key.c_str(), body.data(), n, 0, frame.data(), &len, 1) != 0 ||
                 len != static_cast<int>(frame.size()))
               return false;
             if (!std::equal(cipher.begin(), cipher.end(), frame.begin() + 32) ||
                 std::string(frame.end() - 32, frame.end()) != trailer)
               return false;
             bytes back(frame.size());
             int back_len = 0;
             if (ssl_disassemble_msg(key.c_str(), frame.data(), len, back.data(), &back_len) != 0)
               return false;
             back.resize(static_cast<std::size_t>(back_len));
             return back == body;
           }});
      steps.push_back(
          {"frame read with a wrong key", [=] {
             bytes frame(cipher.size() + 64);
             int len = 0;
             if (ssl_assemble_msg(7, key.c_str(), body.data(), n, 0, frame.data(), &len, 1) != 0)
               return false;
             bytes back(frame.size());
             int back_len = 0;
             return ssl_disassemble_msg("wrong key, wrong", frame.data(), len, back.data(),
                                        &back_len) == -3;
           }});
    }
  }
  return steps;
}

// Runs as many steps as there are, rounds times, in an order that mixes algorithms, keys,
// directions and failures; returns the names of the steps that went wrong.
std::vector<std::string> run_mixed(const std::vector<step> &steps, int rounds, unsigned seed) {
  std::vector<std::string> wrong;
  unsigned x = seed;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      x = x * 1103515245u + 12345u;
      const step &s = steps[(x >> 8) % steps.size()];
      if (!s.run()) wrong.push_back(s.name);
    }
  }
  return wrong;
}

TEST(KeptContexts, AnyOrderGivesTheBytesOfFreshContexts) {
  log_capture quiet;
  const auto steps = make_steps();
  // Each step once in order, then mixed.
  for (const step &s : steps) EXPECT_TRUE(s.run()) << s.name;
  EXPECT_EQ(run_mixed(steps, 3, 1), std::vector<std::string>{});
}

TEST(KeptContexts, ThreadsAtOnce) {
  log_capture quiet;
  const auto steps = make_steps();
  std::vector<std::vector<std::string>> wrong(8);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] { wrong[t] = run_mixed(steps, 2, t + 1); });
  for (auto &th : threads) th.join();
  for (const auto &w : wrong) EXPECT_EQ(w, std::vector<std::string>{});
}

TEST(KeptContexts, AThreadThatEndsReleasesItsContexts) {
  log_capture quiet;
  const auto steps = make_steps();
  const int before = quillsec::crypto::testing::threads_with_contexts();
  int during = -1;
  bool ok = false;
  std::thread t([&] {
    ok = run_mixed(steps, 1, 5).empty();
    during = quillsec::crypto::testing::threads_with_contexts();
  });
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(quillsec::crypto::testing::threads_with_contexts(), before);
}

TEST(KeptContexts, SurviveUninitAndInit) {
  log_capture quiet;
  const auto steps = make_steps();
  ssl_init();
  EXPECT_TRUE(run_mixed(steps, 1, 9).empty());
  ssl_uninit();
  EXPECT_TRUE(run_mixed(steps, 1, 10).empty());
  ssl_init();
  EXPECT_TRUE(run_mixed(steps, 1, 11).empty());
  ssl_uninit();
}

// A log callback that encrypts while the failing call that logs is still
// running on the same thread.
struct reentry {
  std::atomic<int> calls{0};
  std::atomic<bool> right{true};
  bytes plain = pattern(50, 3);
  bytes expected;
};

void encrypt_from_the_log(const char *, void *user) {
  auto *r = static_cast<reentry *>(user);
  ++r->calls;
  for (const cipher_pair &p : pairs) {
    unsigned char *out = nullptr;
    int len = 0;
    if (p.a != algo::aes) continue;
    const int rc = p.encrypt("0123456789abcdefghijklmnopqrstuv", r->plain.data(), 50, &out, &len);
    if (rc != 0 || bytes(out, out + len) != r->expected) r->right = false;
    ssl_free_buffer(out);
  }
}

TEST(KeptContexts, ACallFromTheLogCallbackGetsAContextOfItsOwn) {
  reentry r;
  r.expected = fresh_cipher(algo::aes, true, "0123456789abcdefghijklmnopqrstuv", r.plain);
  const bytes cipher = fresh_cipher(algo::aes, true, "0123456789abcdefghijklmnopqrstuv", r.plain);
  ssl_set_log_callback(encrypt_from_the_log, &r);
  unsigned char *out = nullptr;
  int len = 0;
  // Fails in its final step and logs there.
  EXPECT_EQ(ssl_aes_decrypt("ZYXWVUTSRQPONMLKJIHGFEDCBA987654", cipher.data(),
                            static_cast<int>(cipher.size()), &out, &len),
            -1);
  ssl_set_log_callback(nullptr, nullptr);
  EXPECT_GE(r.calls.load(), 1);
  EXPECT_TRUE(r.right.load());
  // And the thread's context is sound afterwards.
  result back;
  back.rc = ssl_aes_decrypt("0123456789abcdefghijklmnopqrstuv", r.expected.data(),
                            static_cast<int>(r.expected.size()), &back.buf, &back.len);
  EXPECT_EQ(back.rc, 0);
  EXPECT_EQ(back.vec(), r.plain);
}

}  // namespace
