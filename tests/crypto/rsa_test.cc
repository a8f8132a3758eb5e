// RSA contexts and the block cipher, with keys made by the openssl command
// at test time and all four directions checked against openssl pkeyutl.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillsec.h"
#include "support/log_capture.h"
#include "support/run_command.h"

namespace {

using quillsec::test::command_result;
using quillsec::test::log_capture;
using quillsec::test::read_file;
using quillsec::test::run_command;
using quillsec::test::temp_dir;
using quillsec::test::write_file;

constexpr const char *phrase = "s3cret phrase";

// Runs the openssl command and fails the test when it does not succeed.
std::string openssl(std::vector<std::string> args, const std::string &in = {}) {
  args.insert(args.begin(), "openssl");
  const command_result r = run_command(args, in);
  EXPECT_EQ(r.exit_code, 0) << args[1] << ": " << r.err;
  return r.out;
}

// The key files of one test process, made once and removed at exit.
struct keys {
  temp_dir dir;
  std::string pkcs8 = dir.file("pkcs8.pem");
  std::string pkcs1 = dir.file("pkcs1.pem");
  std::string enc_pkcs8 = dir.file("enc_pkcs8.pem");
  std::string enc_pkcs1 = dir.file("enc_pkcs1.pem");
  std::string pub = dir.file("pub.pem");
  std::string ec = dir.file("ec.pem");
  std::string ec_pub = dir.file("ec_pub.pem");
  std::string garbage = dir.file("garbage.pem");

  keys() {
    openssl({"genrsa", "-out", pkcs8, "2048"});
    openssl({"pkey", "-in", pkcs8, "-traditional", "-out", pkcs1});
    openssl({"pkey", "-in", pkcs8, "-aes256", "-passout", std::string("pass:") + phrase, "-out",
             enc_pkcs8});
    openssl({"pkey", "-in", pkcs8, "-traditional", "-aes256", "-passout",
             std::string("pass:") + phrase, "-out", enc_pkcs1});
    openssl({"pkey", "-in", pkcs8, "-pubout", "-out", pub});
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec});
    openssl({"pkey", "-in", ec, "-pubout", "-out", ec_pub});
    write_file(garbage, "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  }
};

const keys &key_files() {
  static const keys k;  // the folder goes when the process exits
  return k;
}

struct rsa_ctx_deleter {
  void operator()(ssl_rsa_ctx *c) const { ssl_destory_rsa_ctx(c); }
};
using rsa_ptr = std::unique_ptr<ssl_rsa_ctx, rsa_ctx_deleter>;

rsa_ptr load(const std::string &file, const char *pass, int type) {
  return rsa_ptr(ssl_create_rsa_ctx(file.c_str(), pass, type));
}

struct result {
  int rc = -7;
  unsigned char *buf = nullptr;
  int len = -7;
  ~result() { ssl_free_buffer(buf); }
  std::string str() const {
    return buf ? std::string(reinterpret_cast<const char *>(buf), static_cast<std::size_t>(len))
               : "";
  }
};

using rsa_fn = int (*)(ssl_rsa_ctx *, const unsigned char *, int, unsigned char **, int *);

void run(rsa_fn fn, ssl_rsa_ctx *ctx, const std::string &in, result &r) {
  r.rc = fn(ctx, reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()),
            &r.buf, &r.len);
}

std::string bytes(int n, int seed = 1) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i * 13 + seed);
  return s;
}

class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_files(); }
  const keys &k = key_files();
};

TEST_F(Rsa, KeyFormsAndTypes) {
  const struct {
    std::string file;
    const char *pass;
    int type, expected;
  } cases[] = {
      {k.pkcs8, nullptr, 2, 2},
      {k.pkcs1, nullptr, 2, 2},
      {k.enc_pkcs8, phrase, 2, 2},
      {k.enc_pkcs1, phrase, 2, 2},
      {k.enc_pkcs8, "wrong", 2, 0},
      {k.enc_pkcs1, "wrong", 2, 0},
      // No pass phrase: not read, and no prompt on the terminal.
      {k.enc_pkcs8, nullptr, 2, 0},
      {k.enc_pkcs1, nullptr, 2, 0},
      {k.pub, nullptr, 1, 1},
      {k.pub, nullptr, 2, 0},    // a public key is no private key
      {k.pkcs8, nullptr, 1, 0},  // and a private key no public key
      {k.pkcs8, nullptr, 5, 5},  // other types read a private key
      {k.ec, nullptr, 2, 0},     // not RSA
      {k.ec_pub, nullptr, 1, 0},
      {k.garbage, nullptr, 2, 0},
      {k.dir.file("missing.pem"), nullptr, 2, 0},
      {"", nullptr, 2, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " type " << c.type);
    log_capture log;
    rsa_ptr ctx = load(c.file, c.pass, c.type);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ssl_get_rsa_type(ctx.get()), c.expected);
    // A key that is read logs nothing; a file that opens but yields no key
    // logs OpenSSL's errors; a file that cannot be opened logs nothing.
    const bool opened = !c.file.empty() && c.file != k.dir.file("missing.pem");
    if (c.expected != 0 || !opened) {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
      const auto entries = log.entries();
      ASSERT_FALSE(entries.empty());
      for (const auto &e : entries) {
        EXPECT_EQ(e.level, "ERROR");
        EXPECT_EQ(e.func, "ssl_create_rsa_ctx");
      }
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is left empty";
  }
  rsa_ptr none(ssl_create_rsa_ctx(nullptr, nullptr, 2));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(ssl_get_rsa_type(none.get()), 0);
}

// OpenSSL's queue becomes log lines, one per entry with OpenSSL's own text;
// standard output (captured on its file descriptor) stays empty, also
// without a callback.
TEST_F(Rsa, UnreadableKeyLogsOpensslErrorsAndWritesNothingToStandardOutput) {
  for (const bool with_callback : {true, false}) {
    SCOPED_TRACE(with_callback ? "callback" : "default sink");
    std::optional<log_capture> log;
    if (with_callback) log.emplace();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    rsa_ptr ctx = load(k.enc_pkcs8, "wrong", 2);
    rsa_ptr garbage = load(k.garbage, nullptr, 2);
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(ssl_get_rsa_type(ctx.get()), 0);
    EXPECT_EQ(ssl_get_rsa_type(garbage.get()), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
    if (!log) continue;
    const auto entries = log->entries();
    ASSERT_GE(entries.size(), 2u) << log->dump();
    for (const auto &e : entries) {
      EXPECT_EQ(e.level, "ERROR");
      EXPECT_EQ(e.func, "ssl_create_rsa_ctx");
      // OpenSSL's text: "error:<code>:<library>:<function>:<reason>".
      EXPECT_EQ(e.message.rfind("error:", 0), 0u) << e.message;
    }
  }
}

TEST_F(Rsa, SizesAndRoundTripsBothWays) {
  rsa_ptr pub = load(k.pub, nullptr, 1);
  rsa_ptr priv = load(k.pkcs8, nullptr, 2);
  const struct {
    int n, expected;
  } cases[] = {{1, 256}, {245, 256}, {246, 512}, {490, 512}, {491, 768}, {1000, 1280}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    const std::string plain = bytes(c.n);
    for (auto [enc_ctx, dec_ctx] : {std::pair{pub.get(), priv.get()}, {priv.get(), pub.get()}}) {
      result enc;
      run(ssl_rsa_encrypt, enc_ctx, plain, enc);
      ASSERT_EQ(enc.rc, 0);
      EXPECT_EQ(enc.len, c.expected);
      EXPECT_EQ(enc.buf[enc.len], 0);
      result dec;
      run(ssl_rsa_decrypt, dec_ctx, enc.str(), dec);
      ASSERT_EQ(dec.rc, 0);
      EXPECT_EQ(dec.str(), plain);
      EXPECT_EQ(dec.buf[dec.len], 0);
    }
  }
}

// The blocks of data, each through one pkeyutl call.
std::string pkeyutl_blocks(const keys &k, const std::vector<std::string> &args,
                           const std::string &data, std::size_t block) {
  std::string out;
  for (std::size_t off = 0; off < data.size(); off += block) {
    std::vector<std::string> a{"pkeyutl"};
    a.insert(a.end(), args.begin(), args.end());
    const std::string in = k.dir.file("block.bin");
    write_file(in, data.substr(off, block));
    a.push_back("-in");
    a.push_back(in);
    out += openssl(a);
  }
  return out;
}

TEST_F(Rsa, AgreesWithPkeyutlInAllFourDirections) {
  rsa_ptr pub = load(k.pub, nullptr, 1);
  rsa_ptr priv = load(k.pkcs1, nullptr, 2);
  const std::string plain = bytes(600, 7);  // three chunks: 245, 245, 110
  const std::vector<std::string> pubkey{"-pubin", "-inkey", k.pub};
  const std::vector<std::string> privkey{"-inkey", k.pkcs8};
  auto with = [](std::vector<std::string> a, const char *op) {
    a.insert(a.begin(), op);
    return a;
  };

  // Public encrypt here, private decrypt there.
  result enc;
  run(ssl_rsa_encrypt, pub.get(), plain, enc);
  ASSERT_EQ(enc.rc, 0);
  EXPECT_EQ(pkeyutl_blocks(k, with(privkey, "-decrypt"), enc.str(), 256), plain);
  // Private encrypt here, public decrypt (verify-recover) there.
  result sig;
  run(ssl_rsa_encrypt, priv.get(), plain, sig);
  ASSERT_EQ(sig.rc, 0);
  EXPECT_EQ(pkeyutl_blocks(k, with(pubkey, "-verifyrecover"), sig.str(), 256), plain);
  // Public encrypt there, private decrypt here.
  {
    result dec;
    run(ssl_rsa_decrypt, priv.get(), pkeyutl_blocks(k, with(pubkey, "-encrypt"), plain, 245), dec);
    ASSERT_EQ(dec.rc, 0);
    EXPECT_EQ(dec.str(), plain);
  }
  // Private encrypt (sign without a digest) there, public decrypt here; the
  // command signs at most 64 bytes at a time.
  {
    result dec;
    run(ssl_rsa_decrypt, pub.get(), pkeyutl_blocks(k, with(privkey, "-sign"), plain, 60), dec);
    ASSERT_EQ(dec.rc, 0);
    EXPECT_EQ(dec.str(), plain);
  }
}

TEST_F(Rsa, ParameterErrors) {
  rsa_ptr pub = load(k.pub, nullptr, 1);
  const unsigned char in[4] = {1, 2, 3, 4};
  {
    log_capture log;
    EXPECT_EQ(ssl_destory_rsa_ctx(nullptr), -1);
    EXPECT_EQ(ssl_get_rsa_type(nullptr), -1);
    EXPECT_TRUE(log.has_error("ssl_destory_rsa_ctx", "ssl_destory_rsa_ctx parameter error"));
    EXPECT_TRUE(log.has_error("ssl_get_rsa_type", "ssl_destory_rsa_ctx parameter error"));
  }
  const struct {
    rsa_fn fn;
    const char *func;
  } fns[] = {{ssl_rsa_encrypt, "ssl_rsa_encrypt"}, {ssl_rsa_decrypt, "ssl_rsa_decrypt"}};
  for (const auto &f : fns) {
    struct {
      ssl_rsa_ctx *ctx;
      const unsigned char *in;
      int len;
      bool null_out, null_len;
    } cases[] = {{nullptr, in, 4, false, false},   {pub.get(), nullptr, 4, false, false},
                 {pub.get(), in, 0, false, false}, {pub.get(), in, -1, false, false},
                 {pub.get(), in, 4, true, false},  {pub.get(), in, 4, false, true}};
    for (const auto &c : cases) {
      log_capture log;
      unsigned char sentinel = 0;
      unsigned char *out = &sentinel;
      int out_len = -7;
      EXPECT_EQ(
          f.fn(c.ctx, c.in, c.len, c.null_out ? nullptr : &out, c.null_len ? nullptr : &out_len),
          -1);
      EXPECT_EQ(out, &sentinel);
      EXPECT_EQ(out_len, -7);
      EXPECT_EQ(log.count("ERROR", f.func, "ssl_destory_rsa_ctx parameter error"), 1) << log.dump();
    }
  }
}

TEST_F(Rsa, ContextsThatCannotCipher) {
  rsa_ptr no_key = load(k.pkcs8, nullptr, 1);  // a private key read as public: no key
  rsa_ptr five = load(k.pkcs8, nullptr, 5);
  ASSERT_EQ(ssl_get_rsa_type(no_key.get()), 0);
  ASSERT_EQ(ssl_get_rsa_type(five.get()), 5);
  const std::string data = bytes(10);
  {
    log_capture log;
    result r;
    run(ssl_rsa_encrypt, no_key.get(), data, r);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.buf, nullptr);
    EXPECT_EQ(r.len, 0);
    EXPECT_TRUE(log.has_error("ssl_rsa_encrypt", "get_rsa_block_size error")) << log.dump();
  }
  for (auto [fn, ctx] : {std::pair<rsa_fn, ssl_rsa_ctx *>{ssl_rsa_decrypt, no_key.get()},
                         {ssl_rsa_encrypt, five.get()},
                         {ssl_rsa_decrypt, five.get()}}) {
    log_capture log;
    result r;
    run(fn, ctx, std::string(256, '\x01'), r);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.buf, nullptr);
    EXPECT_EQ(r.len, 0);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
}

TEST_F(Rsa, BadBlocksFailTheWholeCall) {
  rsa_ptr pub = load(k.pub, nullptr, 1);
  rsa_ptr priv = load(k.pkcs8, nullptr, 2);
  result enc;
  run(ssl_rsa_encrypt, pub.get(), bytes(300), enc);
  ASSERT_EQ(enc.rc, 0);
  std::string corrupt = enc.str();
  corrupt[300] = static_cast<char>(corrupt[300] ^ 0x40);  // inside the second block
  const std::string cases[] = {
      corrupt, enc.str().substr(0, 256) + std::string(10, '\x55'),  // a short trailing block
      enc.str().substr(0, 200),                                     // one short block
  };
  for (const auto &c : cases) {
    for (ssl_rsa_ctx *ctx : {priv.get(), pub.get()}) {
      log_capture log;
      result r;
      run(ssl_rsa_decrypt, ctx, c, r);
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.buf, nullptr);
      EXPECT_EQ(r.len, 0);
      EXPECT_TRUE(log.lines().empty()) << log.dump();
      EXPECT_EQ(ERR_peek_error(), 0u) << "no stale entries in the error queue";
    }
  }
}

// The integer cube root of n, rounded up.
BIGNUM *cube_root_up(const BIGNUM *n, BN_CTX *bn) {
  BIGNUM *lo = BN_new(), *hi = BN_new(), *mid = BN_new(), *cube = BN_new();
  BN_zero(lo);
  BN_set_bit(hi, BN_num_bits(n) / 3 + 2);
  while (BN_cmp(lo, hi) < 0) {  // invariant: hi^3 >= n
    BN_add(mid, lo, hi);
    BN_rshift1(mid, mid);
    BN_sqr(cube, mid, bn);
    BN_mul(cube, cube, mid, bn);
    if (BN_cmp(cube, n) >= 0) {
      BN_copy(hi, mid);
    } else {
      BN_add_word(mid, 1);
      BN_copy(lo, mid);
    }
  }
  BN_free(lo);
  BN_free(mid);
  BN_free(cube);
  return hi;
}

TEST_F(Rsa, ShortTrailingBlockMayYieldAFullBlock) {
  // With e = 3, a short number c whose cube is a padded block
  // 00 01 FF*8 00 || data needs no reduction modulo n, so 86 ciphertext
  // bytes decrypt to 245 bytes through the public key.
  const std::string e3 = k.dir.file("e3.pem"), e3_pub = k.dir.file("e3_pub.pem");
  openssl({"genrsa", "-3", "-out", e3, "2048"});
  openssl({"pkey", "-in", e3, "-pubout", "-out", e3_pub});
  rsa_ptr pub = load(e3_pub, nullptr, 1);
  ASSERT_EQ(ssl_get_rsa_type(pub.get()), 1);

  BN_CTX *bn = BN_CTX_new();
  BIGNUM *base = nullptr;
  BN_hex2bn(&base, "0001FFFFFFFFFFFFFFFF00");
  BN_lshift(base, base, 8 * 245);
  BIGNUM *c = cube_root_up(base, bn);
  BIGNUM *m = BN_new();
  BN_sqr(m, c, bn);
  BN_mul(m, m, c, bn);
  BIGNUM *data = BN_new();
  BN_sub(data, m, base);
  std::string expected(245, '\0');
  BN_bn2binpad(data, reinterpret_cast<unsigned char *>(expected.data()), 245);
  std::string cipher(static_cast<std::size_t>(BN_num_bytes(c)), '\0');
  BN_bn2bin(c, reinterpret_cast<unsigned char *>(cipher.data()));
  BN_free(base);
  BN_free(c);
  BN_free(m);
  BN_free(data);
  BN_CTX_free(bn);
  ASSERT_LT(cipher.size(), 100u);

  result r;
  run(ssl_rsa_decrypt, pub.get(), cipher, r);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.len, 245);
  EXPECT_EQ(r.str(), expected);
  EXPECT_EQ(r.buf[245], 0);
}

TEST_F(Rsa, OversizedResultsAreRefusedNotWrapped) {
  rsa_ptr pub = load(k.pub, nullptr, 1);
  const unsigned char in[1] = {0};
  for (const auto &[fn, func] :
       {std::pair<rsa_fn, const char *>{ssl_rsa_encrypt, "ssl_rsa_encrypt"},
        {ssl_rsa_decrypt, "ssl_rsa_decrypt"}}) {
    log_capture log;
    unsigned char *out = nullptr;
    int out_len = -7;
    EXPECT_EQ(fn(pub.get(), in, INT_MAX, &out, &out_len), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, 0);
    EXPECT_TRUE(log.has_error(func, "Failed to allocate memory")) << log.dump();
  }
}

TEST_F(Rsa, KeyTooShortForPaddingIsRefused) {
  // An 88-bit public key: 11 bytes, no room for data in a padded block.
  BIGNUM *n = nullptr;
  BN_hex2bn(&n, "C5A3E1F0B7D9826D4B3E15");
  BIGNUM *e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *pkey = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(pctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
  const std::string file = k.dir.file("tiny.pem");
  BIO *bio = BIO_new_file(file.c_str(), "w");
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio, pkey), 1);
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);

  rsa_ptr tiny = load(file, nullptr, 1);
  ASSERT_EQ(ssl_get_rsa_type(tiny.get()), 1);
  {
    log_capture log;
    result r;
    run(ssl_rsa_encrypt, tiny.get(), "x", r);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(log.has_error("ssl_rsa_encrypt", "get_rsa_block_size error")) << log.dump();
  }
  log_capture log;
  result r;
  run(ssl_rsa_decrypt, tiny.get(), std::string(11, '\x01'), r);
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(Rsa, ThreadsShareOneContext) {
  rsa_ptr pub = load(k.pub, nullptr, 1);
  rsa_ptr priv = load(k.pkcs8, nullptr, 2);
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      const std::string plain = bytes(300, static_cast<int>(t));
      for (int i = 0; i < 3; ++i) {
        for (auto [a, b] : {std::pair{pub.get(), priv.get()}, {priv.get(), pub.get()}}) {
          result enc, dec;
          run(ssl_rsa_encrypt, a, plain, enc);
          if (enc.rc != 0) return;
          run(ssl_rsa_decrypt, b, enc.str(), dec);
          if (dec.rc != 0 || dec.str() != plain) return;
        }
      }
      ok[t] = 1;
    });
  }
  for (auto &th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

}  // namespace
