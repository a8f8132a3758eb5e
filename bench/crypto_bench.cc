// Each exported crypto function beside raw-OpenSSL baselines that do the
// same work with algorithms fetched once beforehand:
//   raw:   a fresh context per call and a zero-filled result buffer;
//   limit: one context per thread and algorithm, kept and re-keyed per call,
//          the result buffer allocated once at its final size and only the
//          bytes that nothing writes zero-filled;
//   floor: the same kept contexts, found once before the loop, the output
//          written straight into a buffer the caller already has, nothing
//          allocated or cleared, no error-queue work (what the library must
//          reach: it still allocates the buffer it hands out).
// After the run a table gives the library's time over each baseline's for
// every function and size.
//
// With QUILLSEC_BENCH_ITERATIONS=N every case runs once for exactly N
// iterations, so that callgrind can count instructions per call: the
// difference of two runs with different N, divided by the difference of N.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "paired.h"
#include "quillsec.h"

namespace {

// Plain-text sizes in bytes. A label carries this size even for decoding and decryption, where the
// input that is really read is longer.
const std::vector<int> sizes{16, 256, 4096, 65536};
// The one-shots and Base64 also at 1 MiB (DES and RSA would take too long).
const std::vector<int> long_sizes{16, 256, 4096, 65536, 1048576};

// Makes the same bytes on every run: byte i is i * 31 + 7 modulo 256, so the input begins 7, 38,
// 69. As 31 is odd, each stretch of 256 bytes holds every byte value once.
std::vector<unsigned char> data(std::size_t n) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 31 + 7);
  return v;
}

using buffer = std::unique_ptr<unsigned char[]>;
// The trailing parentheses value-initialise the array, which fills it with zeros. Without them
// this would be the same as unfilled().
buffer zeroed(std::size_t n) {
  return buffer(new unsigned char[n]());
}
// The bytes are indeterminate until written, so a caller has to write or clear each one before
// reading it.
buffer unfilled(std::size_t n) {
  return buffer(new unsigned char[n]);
}

// ---- the baseline's own library context and algorithms ----------------

struct baseline_algorithms {
  // Members are initialised in the order of declaration, and that order matters: the providers
  // load into ctx, and the fetches below find only what the loaded providers offer.
  OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
  // Loading any provider explicitly turns off OpenSSL's automatic fallback to the default one, so
  // it is named here beside the legacy provider.
  OSSL_PROVIDER *def = OSSL_PROVIDER_load(ctx, "default");
  // Single DES lives in the legacy provider, so the DES-CBC fetch below depends on this line.
  OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(ctx, "legacy");
  EVP_CIPHER *des = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
  EVP_CIPHER *aes128cbc = EVP_CIPHER_fetch(ctx, "AES-128-CBC", nullptr);
  EVP_CIPHER *aes256ecb = EVP_CIPHER_fetch(ctx, "AES-256-ECB", nullptr);
  EVP_MD *md5 = EVP_MD_fetch(ctx, "MD5", nullptr);
};

// Built on the first call and never deleted, so the algorithm pointers stay valid for the
// registered lambdas and for the per-thread contexts until the process ends. The fetches happen
// here once and not inside a timed loop.
const baseline_algorithms &raw() {
  static const baseline_algorithms *a = new baseline_algorithms;
  return *a;
}

// ---- Base64 --------------------------------------------------------------

void raw_encode_lines(const unsigned char *in, int len) {
  // Four characters for each started group of three bytes. The buffer adds a newline per 64
  // characters, one for a last short line, and a NUL: 256 bytes give 344 characters, and 344 + 5 +
  // 2 = 351 holds 344 characters, 6 newlines and the NUL.
  const long a = 4L * ((len + 2L) / 3);
  buffer out = zeroed(static_cast<std::size_t>(a + (a + 1) / 64 + 2));
  EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_EncodeInit(ctx);
  EVP_EncodeUpdate(ctx, out.get(), &n1, in, len);
  // The final call writes what the update held back as an incomplete line, so it has to continue
  // at n1.
  EVP_EncodeFinal(ctx, out.get() + n1, &n2);
  EVP_ENCODE_CTX_free(ctx);
  benchmark::DoNotOptimize(out.get());
}

void raw_decode_lines(const unsigned char *in, int len) {
  // Three bytes for each four characters, plus one spare byte. Newlines in the text count as
  // characters here, so the size errs upwards: 16 bytes encode to 25 characters with the newline,
  // and 27 / 4 * 3 + 1 = 19.
  buffer out = zeroed(static_cast<std::size_t>((len + 2L) / 4 * 3 + 1));
  EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_DecodeInit(ctx);
  EVP_DecodeUpdate(ctx, out.get(), &n1, in, len);
  EVP_DecodeFinal(ctx, out.get() + n1, &n2);
  EVP_ENCODE_CTX_free(ctx);
  benchmark::DoNotOptimize(out.get());
}

void raw_encode_block(const unsigned char *in, int len) {
  // EVP_EncodeBlock ends its text with a NUL, hence the extra byte: 16 input bytes give 24
  // characters in a buffer of 25.
  buffer out = zeroed(static_cast<std::size_t>(4L * ((len + 2L) / 3) + 1));
  benchmark::DoNotOptimize(EVP_EncodeBlock(out.get(), in, len));
}

void raw_decode_block(const unsigned char *in, int len) {
  // The same filtering step as the library's: keep only Base64 characters.
  buffer text = zeroed(static_cast<std::size_t>(len));
  // c counts the characters kept so far. Line breaks and other bytes are dropped, so c can end
  // below len.
  int c = 0;
  for (int i = 0; i < len; ++i) {
    const unsigned char ch = in[i];
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '+' || ch == '/' || ch == '=')
      text[static_cast<std::size_t>(c++)] = ch;
  }
  // Sized from the filtered count c and not from len, because only c characters reach the decoder.
  buffer out = zeroed(static_cast<std::size_t>((c + 2L) / 4 * 3 + 1));
  benchmark::DoNotOptimize(EVP_DecodeBlock(out.get(), text.get(), c));
}

// The limit: the clean text straight into the result buffer, with only the
// bytes after the reported ones cleared.
void limit_decode_block(const unsigned char *in, int len) {
  // For the 24 characters that 16 bytes encode to, this is 26 / 4 * 3 + 1 = 19. The text is not
  // filtered here, so the input has to be unbroken Base64 already.
  const std::size_t size = static_cast<std::size_t>((len + 2L) / 4 * 3 + 1);
  buffer out = unfilled(size);
  int pad = 0;
  // Counts the trailing '=' characters, two at most. The bound on i keeps the scan inside an empty
  // or very short input.
  for (int i = len - 1; i >= 0 && pad < 2 && in[i] == '='; --i) ++pad;
  // EVP_DecodeBlock counts whole groups of three and includes the zero bytes that stand for
  // padding. With 24 characters ending in "==" it returns 18, so the real length is 18 - 2 = 16.
  const int n = EVP_DecodeBlock(out.get(), in, len);
  // Clears from the real end of the data to the end of the buffer: bytes 16 to 18 in the 19-byte
  // example. Everything before that was written by the decoder.
  std::memset(out.get() + (n - pad), 0, size - static_cast<std::size_t>(n - pad));
  benchmark::DoNotOptimize(out.get());
}

// The limit of the streaming decoder: one coding context per thread.
void limit_decode_lines(const unsigned char *in, int len) {
  static thread_local EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
  const std::size_t size = static_cast<std::size_t>((len + 2L) / 4 * 3 + 1);
  buffer out = unfilled(size);
  int n1 = 0, n2 = 0;
  // Resets the state that the previous call left in the kept context. Without it, leftover
  // characters or an end mark would carry over into this text.
  EVP_DecodeInit(ctx);
  EVP_DecodeUpdate(ctx, out.get(), &n1, in, len);
  EVP_DecodeFinal(ctx, out.get() + n1, &n2);
  // Only the n1 + n2 reported bytes are data. For 16 decoded bytes in a buffer of 19, the last
  // three are cleared.
  std::memset(out.get() + n1 + n2, 0, size - static_cast<std::size_t>(n1 + n2));
  benchmark::DoNotOptimize(out.get());
}

// The floors of the four Base64 functions: straight into the caller's
// buffer, the streaming coder on a context found once.
void floor_encode_lines(EVP_ENCODE_CTX *ctx, const unsigned char *in, int len, unsigned char *out) {
  int n1 = 0, n2 = 0;
  EVP_EncodeInit(ctx);
  EVP_EncodeUpdate(ctx, out, &n1, in, len);
  EVP_EncodeFinal(ctx, out + n1, &n2);
  // Consuming the length keeps the compiler from discarding the work. The caller owns the buffer
  // and has to make it large enough for the text, its newlines and the NUL.
  benchmark::DoNotOptimize(n1 + n2);
}

// The caller's buffer needs room for whole groups of three bytes, since the decoder can write
// padding bytes beyond the length it reports.
void floor_decode_lines(EVP_ENCODE_CTX *ctx, const unsigned char *in, int len, unsigned char *out) {
  int n1 = 0, n2 = 0;
  EVP_DecodeInit(ctx);
  EVP_DecodeUpdate(ctx, out, &n1, in, len);
  EVP_DecodeFinal(ctx, out + n1, &n2);
  benchmark::DoNotOptimize(n1 + n2);
}

// Subtracts the padding as limit_decode_block does, but leaves the bytes after the data as they
// are.
void floor_decode_block(const unsigned char *in, int len, unsigned char *out) {
  int pad = 0;
  for (int i = len - 1; i >= 0 && pad < 2 && in[i] == '='; --i) ++pad;
  benchmark::DoNotOptimize(EVP_DecodeBlock(out, in, len) - pad);
}

// The encoding and decoding floors share this context within a thread. That works because each of
// them initialises it again at the start of every call.
EVP_ENCODE_CTX *kept_coder() {
  static thread_local EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
  return ctx;
}

// "[raw:|limit:]function/size", built with snprintf (GCC 12 at -O3 warns falsely on
// some std::string concatenations).
std::string label(bool raw, const char *fn, int n) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%s/%d", raw ? "raw:" : "", fn, n);
  return buf;
}
std::string limit_label(const char *fn, int n) {
  return "limit:" + label(false, fn, n);
}
std::string floor_label(const char *fn, int n) {
  return "floor:" + label(false, fn, n);
}

// Set: every case runs once, for exactly this many iterations.
int fixed_iterations() {
  static const int n = [] {
    const char *v = std::getenv("QUILLSEC_BENCH_ITERATIONS");
    return v != nullptr ? std::atoi(v) : 0;
  }();
  return n;
}

// Registers a benchmark with a minimum time that keeps the whole run short,
// or a fixed count of iterations for the slowest.
template <class F>
void reg(const std::string &name, F f, int iterations = 0) {
  auto *b = benchmark::RegisterBenchmark(name.c_str(), f);
  if (fixed_iterations() > 0) {
    // The fixed count replaces the caller's own iterations. A single repetition yields no median,
    // so the ratio table stays empty in this mode.
    b->Iterations(fixed_iterations())->Repetitions(1);
    return;
  }
  // The median of several short runs resists the noise of a busy machine.
  b->Repetitions(iterations > 0 ? 3 : 7)->ReportAggregatesOnly(true);
  // Google Benchmark accepts either a fixed iteration count or a minimum time for a case, not
  // both, hence the two branches. The timed form costs about 7 * 0.05 s per case.
  if (iterations > 0) {
    b->Iterations(iterations);
  } else {
    b->MinTime(0.05);
  }
}

// Times a library function that returns 0 on success and hands out a buffer. The release by
// ssl_free_buffer is inside the loop, so its cost counts along with the allocation, as it does for
// the raw and limit baselines, whose buffers are freed on return.
template <class F>
void lib_call(benchmark::State &state, F f) {
  for (auto _ : state) {
    unsigned char *out = nullptr;
    int out_len = 0;
    if (f(&out, &out_len) != 0) state.SkipWithError("call failed");
    ssl_free_buffer(out);
  }
}

// Makes the input of the decoding cases with the library's own encoder; the last argument selects
// text in lines or one unbroken block. The text is copied into a string so that the library's
// buffer can be released here.
std::string encoded(int n, bool lines) {
  const auto in = data(static_cast<std::size_t>(n));
  unsigned char *out = nullptr;
  int out_len = 0;
  ssl_base64_encodeEx(in.data(), n, &out, &out_len, lines ? 1 : 0);
  std::string s(reinterpret_cast<char *>(out), static_cast<std::size_t>(out_len));
  ssl_free_buffer(out);
  return s;
}

void register_base64() {
  for (int n : long_sizes) {
    // The benchmarks run only after main has registered them all, long after this loop has ended.
    // Each lambda therefore holds a shared_ptr copy that keeps its input alive, without copying
    // the bytes.
    const auto in = std::make_shared<std::vector<unsigned char>>(data(static_cast<std::size_t>(n)));
    const auto lines = std::make_shared<std::string>(encoded(n, true));
    const auto block = std::make_shared<std::string>(encoded(n, false));
    auto text = [](const std::shared_ptr<std::string> &s) {
      return reinterpret_cast<const unsigned char *>(s->data());
    };
    reg(label(false, "ssl_base64_encode", n), [=](benchmark::State &s) {
      lib_call(s,
               [&](unsigned char **o, int *l) { return ssl_base64_encode(in->data(), n, o, l); });
    });
    reg(label(true, "ssl_base64_encode", n), [=](benchmark::State &s) {
      for (auto _ : s) raw_encode_lines(in->data(), n);
    });
    reg(floor_label("ssl_base64_encode", n), [=](benchmark::State &s) {
      buffer out = unfilled(lines->size() + 2);
      // Fetched inside the benchmark body because the context belongs to the thread that runs it,
      // and before the loop so that the lookup is not timed.
      EVP_ENCODE_CTX *ctx = kept_coder();
      for (auto _ : s) floor_encode_lines(ctx, in->data(), n, out.get());
    });
    reg(label(false, "ssl_base64_encodeEx", n), [=](benchmark::State &s) {
      lib_call(s, [&](unsigned char **o, int *l) {
        return ssl_base64_encodeEx(in->data(), n, o, l, 0);
      });
    });
    reg(label(true, "ssl_base64_encodeEx", n), [=](benchmark::State &s) {
      for (auto _ : s) raw_encode_block(in->data(), n);
    });
    reg(floor_label("ssl_base64_encodeEx", n), [=](benchmark::State &s) {
      // One byte more than the text, for the NUL that EVP_EncodeBlock appends.
      buffer out = unfilled(block->size() + 1);
      for (auto _ : s) benchmark::DoNotOptimize(EVP_EncodeBlock(out.get(), in->data(), n));
    });
    const int ll = static_cast<int>(lines->size()), bl = static_cast<int>(block->size());
    reg(label(false, "ssl_base64_decode", n), [=](benchmark::State &s) {
      lib_call(s,
               [&](unsigned char **o, int *l) { return ssl_base64_decode(text(lines), ll, o, l); });
    });
    reg(label(true, "ssl_base64_decode", n), [=](benchmark::State &s) {
      for (auto _ : s) raw_decode_lines(text(lines), ll);
    });
    reg(limit_label("ssl_base64_decode", n), [=](benchmark::State &s) {
      for (auto _ : s) limit_decode_lines(text(lines), ll);
    });
    reg(floor_label("ssl_base64_decode", n), [=](benchmark::State &s) {
      // The decoder writes whole groups of three, up to two bytes past the data: 16 bytes come out
      // as 18, and the buffer has 19.
      buffer out = unfilled(static_cast<std::size_t>(n) + 3);
      EVP_ENCODE_CTX *ctx = kept_coder();
      for (auto _ : s) floor_decode_lines(ctx, text(lines), ll, out.get());
    });
    reg(label(false, "ssl_base64_decodeEx", n), [=](benchmark::State &s) {
      lib_call(
          s, [&](unsigned char **o, int *l) { return ssl_base64_decodeEx(text(block), bl, o, l); });
    });
    reg(label(true, "ssl_base64_decodeEx", n), [=](benchmark::State &s) {
      for (auto _ : s) raw_decode_block(text(block), bl);
    });
    reg(limit_label("ssl_base64_decodeEx", n), [=](benchmark::State &s) {
      for (auto _ : s) limit_decode_block(text(block), bl);
    });
    reg(floor_label("ssl_base64_decodeEx", n), [=](benchmark::State &s) {
      buffer out = unfilled(static_cast<std::size_t>(n) + 3);
      for (auto _ : s) floor_decode_block(text(block), bl, out.get());
    });
  }
}

// ---- Ciphers -------------------------------------------------------------

using cipher_fn = int (*)(const char *, const unsigned char *, int, unsigned char **, int *);

// Encrypts or decrypts one message with a new context. iv may be null for a cipher that uses none,
// as the ECB rows do.
void raw_cipher(const EVP_CIPHER *c, bool enc, const unsigned char *key, const unsigned char *iv,
                const unsigned char *in, int len) {
  const int b = EVP_CIPHER_get_block_size(c);
  // Padding always adds between 1 and b bytes, so a full last block gains a whole block: with b =
  // 16, 16 bytes become (16 / 16 + 1) * 16 = 32. A decryption never yields more than its input, so
  // len is enough.
  buffer out = zeroed(static_cast<std::size_t>(enc ? (len / b + 1) * b : len));
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  if (enc) {
    EVP_EncryptInit_ex(ctx, c, nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.get(), &n1, in, len);
    EVP_EncryptFinal_ex(ctx, out.get() + n1, &n2);
  } else {
    EVP_DecryptInit_ex(ctx, c, nullptr, key, iv);
    EVP_DecryptUpdate(ctx, out.get(), &n1, in, len);
    // The update holds back the last block, because only the final call can tell its padding from
    // data. It writes any remaining bytes at n1.
    EVP_DecryptFinal_ex(ctx, out.get() + n1, &n2);
  }
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(out.get());
}

// The limit: one context per thread and algorithm, fully initialised once
// and then only re-keyed; encryption writes its whole buffer, decryption
// leaves the padding's bytes, which are cleared.
EVP_CIPHER_CTX *kept_context(const EVP_CIPHER *c) {
  static thread_local std::map<const EVP_CIPHER *, EVP_CIPHER_CTX *> kept;
  // operator[] inserts a null pointer for a cipher not seen before, and the reference lets the
  // assignment below store the new context in the map. The cipher's address is the key, which
  // works because raw() keeps its ciphers for the whole run.
  EVP_CIPHER_CTX *&ctx = kept[c];
  if (ctx == nullptr) {
    ctx = EVP_CIPHER_CTX_new();
    // Sets the cipher without key or IV. The encrypt direction given here is provisional, since
    // limit_cipher and floor_cipher pass their own on every call.
    EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, 1);
  }
  return ctx;
}

void limit_cipher(EVP_CIPHER_CTX *ctx, bool enc, const unsigned char *key, const unsigned char *iv,
                  const unsigned char *in, int len) {
  // The context has to come from kept_context: its cipher must already be set for the block size,
  // and for the re-keying below, which names no cipher.
  const int b = EVP_CIPHER_CTX_get_block_size(ctx);
  const std::size_t size = static_cast<std::size_t>(enc ? (len / b + 1) * b : len);
  buffer out = unfilled(size);
  int n1 = 0, n2 = 0;
  // The null cipher keeps the one already set, so only key, IV and direction change. This call
  // also drops the chaining state and buffered bytes of the previous message.
  EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, enc ? 1 : 0);
  EVP_CipherUpdate(ctx, out.get(), &n1, in, len);
  EVP_CipherFinal_ex(ctx, out.get() + n1, &n2);
  // For 32 bytes of AES ciphertext from 16 plain bytes, n1 + n2 is 16 and the last 16 bytes are
  // cleared. An encryption fills its buffer exactly, so nothing is left over.
  if (!enc) std::memset(out.get() + n1 + n2, 0, size - static_cast<std::size_t>(n1 + n2));
  benchmark::DoNotOptimize(out.get());
}

// The floor: the kept context, found once by the caller, re-keyed and run
// straight into the caller's buffer.
void floor_cipher(EVP_CIPHER_CTX *ctx, int enc, const unsigned char *key, const unsigned char *iv,
                  const unsigned char *in, int len, unsigned char *out) {
  int n1 = 0, n2 = 0;
  EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, enc);
  EVP_CipherUpdate(ctx, out, &n1, in, len);
  EVP_CipherFinal_ex(ctx, out + n1, &n2);
  benchmark::DoNotOptimize(n1 + n2);
}

void register_ciphers() {
  // cipher_fn has no IV parameter, so these arrays serve the baselines alone. They are static
  // because the lambdas keep pointers to them and run after this function has returned.
  static const unsigned char des_iv[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  static const unsigned char aes_iv[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 32 characters, enough for the longest key in use. Each raw cipher reads only its own key
  // length from the front: 8 bytes for DES, 16 for AES-128, 32 for AES-256.
  static const char *key = "0123456789abcdefghijklmnopqrstuv";
  // One encrypt and decrypt couple with its baseline cipher. The lambdas capture a copy of the
  // whole row, although p is a reference, so the table itself may go out of scope.
  struct pair {
    const char *enc_name, *dec_name;
    cipher_fn enc, dec;
    const EVP_CIPHER *cipher;
    const unsigned char *iv;
  };
  const pair pairs[] = {
      {"ssl_des_encrypt", "ssl_des_decrypt", ssl_des_encrypt, ssl_des_decrypt, raw().des, des_iv},
      {"ssl_aes_encrypt", "ssl_aes_decrypt", ssl_aes_encrypt, ssl_aes_decrypt, raw().aes128cbc,
       aes_iv},
      {"ssl_aes_ecb256_encrypt", "ssl_aes_ecb256_decrypt", ssl_aes_ecb256_encrypt,
       ssl_aes_ecb256_decrypt, raw().aes256ecb, nullptr},
  };
  for (const pair &p : pairs) {
    // DES stops at 64 KiB; the AES rows also get the 1 MiB size.
    for (int n : p.cipher == raw().des ? sizes : long_sizes) {
      const auto in =
          std::make_shared<std::vector<unsigned char>>(data(static_cast<std::size_t>(n)));
      unsigned char *c = nullptr;
      int cl = 0;
      // One ciphertext from the library feeds every decryption case of this size, the baselines
      // included, so they all read identical bytes. It is copied before the library's buffer is
      // released.
      p.enc(key, in->data(), n, &c, &cl);
      const auto ct = std::make_shared<std::vector<unsigned char>>(c, c + cl);
      ssl_free_buffer(c);
      const auto *k = reinterpret_cast<const unsigned char *>(key);
      reg(label(false, p.enc_name, n), [=](benchmark::State &s) {
        lib_call(s, [&](unsigned char **o, int *l) { return p.enc(key, in->data(), n, o, l); });
      });
      reg(label(true, p.enc_name, n), [=](benchmark::State &s) {
        for (auto _ : s) raw_cipher(p.cipher, true, k, p.iv, in->data(), n);
      });
      reg(limit_label(p.enc_name, n), [=](benchmark::State &s) {
        EVP_CIPHER_CTX *ctx = kept_context(p.cipher);
        for (auto _ : s) limit_cipher(ctx, true, k, p.iv, in->data(), n);
      });
      reg(floor_label(p.enc_name, n), [=](benchmark::State &s) {
        EVP_CIPHER_CTX *ctx = kept_context(p.cipher);
        // Padding adds at most one block, which is 16 bytes for AES and 8 for DES.
        buffer out = unfilled(static_cast<std::size_t>(n) + 16);
        for (auto _ : s) floor_cipher(ctx, 1, k, p.iv, in->data(), n, out.get());
      });
      reg(label(false, p.dec_name, n), [=](benchmark::State &s) {
        lib_call(s, [&](unsigned char **o, int *l) {
          return p.dec(key, ct->data(), static_cast<int>(ct->size()), o, l);
        });
      });
      reg(label(true, p.dec_name, n), [=](benchmark::State &s) {
        for (auto _ : s)
          raw_cipher(p.cipher, false, k, p.iv, ct->data(), static_cast<int>(ct->size()));
      });
      reg(limit_label(p.dec_name, n), [=](benchmark::State &s) {
        EVP_CIPHER_CTX *ctx = kept_context(p.cipher);
        for (auto _ : s)
          limit_cipher(ctx, false, k, p.iv, ct->data(), static_cast<int>(ct->size()));
      });
      reg(floor_label(p.dec_name, n), [=](benchmark::State &s) {
        EVP_CIPHER_CTX *ctx = kept_context(p.cipher);
        // The plain text is shorter than the ciphertext, so the ciphertext's size is enough.
        buffer out = unfilled(ct->size());
        for (auto _ : s)
          floor_cipher(ctx, 0, k, p.iv, ct->data(), static_cast<int>(ct->size()), out.get());
      });
    }
  }
}

// ---- Digest and random keys ---------------------------------------------

// n digest bytes as lowercase hex text with a NUL.
// Two characters per byte from a table made once, as the library does it.
void hex_text(const unsigned char *md, unsigned int n, char *hex) {
  static const std::vector<char> pairs = [] {
    static const char digits[] = "0123456789abcdef";
    std::vector<char> t(512);
    // Byte value b owns the two entries at 2 * b. For 0x3f, which is 63, entries 126 and 127
    // become '3' and 'f', and the loop below copies that pair in one step.
    for (std::size_t b = 0; b < 256; ++b) {
      t[2 * b] = digits[b >> 4];
      t[2 * b + 1] = digits[b & 15];
    }
    return t;
  }();
  for (unsigned int i = 0; i < n; ++i) std::memcpy(hex + 2 * i, &pairs[2 * md[i]], 2);
  // hex needs 2 * n + 1 characters, which is 33 for the 16 bytes of an MD5 digest.
  hex[2 * n] = '\0';
}

void raw_md5(const unsigned char *in, int len, char *hex) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Room for the largest digest OpenSSL supports; n receives the length really written, and
  // hex_text converts only that much.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx, raw().md5, nullptr);
  EVP_DigestUpdate(ctx, in, static_cast<std::size_t>(len));
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  hex_text(md, n, hex);
}

// The limit: one digest context per thread, initialised again per call.
void limit_md5(const unsigned char *in, int len, char *hex) {
  static thread_local EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Starts a new digest on the kept context, which the final call of the previous message left
  // finished. Passing the algorithm fetched earlier avoids a lookup by name.
  EVP_DigestInit_ex(ctx, raw().md5, nullptr);
  EVP_DigestUpdate(ctx, in, static_cast<std::size_t>(len));
  EVP_DigestFinal_ex(ctx, md, &n);
  hex_text(md, n, hex);
}

// The floor: the thread's digest context, found once by the caller and
// initialised again per call, the text written into the caller's buffer.
void floor_md5(EVP_MD_CTX *ctx, const unsigned char *in, int len, char *hex) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The null is an empty parameter list here, where EVP_DigestInit_ex takes an engine.
  EVP_DigestInit_ex2(ctx, raw().md5, nullptr);
  EVP_DigestUpdate(ctx, in, static_cast<std::size_t>(len));
  EVP_DigestFinal_ex(ctx, md, &n);
  hex_text(md, n, hex);
}

void register_digest() {
  for (int n : long_sizes) {
    const auto in = std::make_shared<std::vector<unsigned char>>(data(static_cast<std::size_t>(n)));
    reg(label(false, "ssl_md5_digest", n), [=](benchmark::State &s) {
      // 32 hex digits and the NUL. The digest cases reuse one caller-owned array, so unlike
      // lib_call there is no buffer to release.
      char hex[33];
      int hl = 0;
      for (auto _ : s) {
        ssl_md5_digest(in->data(), n, hex, &hl);
        benchmark::DoNotOptimize(hex);
      }
    });
    reg(label(true, "ssl_md5_digest", n), [=](benchmark::State &s) {
      char hex[33];
      for (auto _ : s) {
        raw_md5(in->data(), n, hex);
        benchmark::DoNotOptimize(hex);
      }
    });
    reg(limit_label("ssl_md5_digest", n), [=](benchmark::State &s) {
      char hex[33];
      for (auto _ : s) {
        limit_md5(in->data(), n, hex);
        benchmark::DoNotOptimize(hex);
      }
    });
    reg(floor_label("ssl_md5_digest", n), [=](benchmark::State &s) {
      // Created on the first run in a thread, ahead of the timed loop, and kept for later
      // repetitions.
      static thread_local EVP_MD_CTX *ctx = EVP_MD_CTX_new();
      char hex[33];
      for (auto _ : s) {
        floor_md5(ctx, in->data(), n, hex);
        benchmark::DoNotOptimize(hex);
      }
    });
  }
  // ssl_generate_key draws at most 255 bytes.
  for (int n : {16, 255}) {
    // Random keys have only a library case and a raw one, so the table shows "-" under limit and
    // floor.
    reg(label(false, "ssl_generate_key", n), [=](benchmark::State &s) {
      unsigned char buf[255];
      for (auto _ : s) {
        ssl_generate_key(buf, n);
        benchmark::DoNotOptimize(buf);
      }
    });
    reg(label(true, "ssl_generate_key", n), [=](benchmark::State &s) {
      unsigned char buf[255];
      for (auto _ : s) {
        // The last argument is the requested strength, and 0 asks for none in particular. The
        // bytes come from the generator of the baseline's own library context.
        RAND_bytes_ex(raw().ctx, buf, static_cast<unsigned int>(n), 0);
        benchmark::DoNotOptimize(buf);
      }
    });
  }
}

// ---- RSA -----------------------------------------------------------------

struct rsa_keys {
  std::filesystem::path dir;
  EVP_PKEY *pub = nullptr, *priv = nullptr;
  ssl_rsa_ctx *lib_pub = nullptr, *lib_priv = nullptr;
};

rsa_keys make_rsa_keys() {
  rsa_keys k;
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillsec-bench-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place with a unique name, so it needs the
  // string's writable data and not c_str().
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  k.dir = tmpl;
  // The key size is a variadic argument that OpenSSL reads as size_t. A plain int could be
  // misread, hence the cast.
  EVP_PKEY *key = EVP_PKEY_Q_keygen(raw().ctx, nullptr, "RSA", static_cast<size_t>(2048));
  const std::string priv_file = (k.dir / "priv.pem").string();
  const std::string pub_file = (k.dir / "pub.pem").string();
  BIO *b = BIO_new_file(priv_file.c_str(), "w");
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  // Freeing the BIO flushes and closes the file, which has to happen before anything opens it for
  // reading.
  BIO_free(b);
  b = BIO_new_file(pub_file.c_str(), "w");
  PEM_write_bio_PUBKEY(b, key);
  BIO_free(b);
  b = BIO_new_file(pub_file.c_str(), "r");
  // The public key is read back from its file, so that k.pub holds the public half alone while
  // k.priv keeps the generated pair.
  k.pub = PEM_read_bio_PUBKEY_ex(b, nullptr, nullptr, nullptr, raw().ctx, nullptr);
  BIO_free(b);
  k.priv = key;
  // The library takes its keys as file names, which is why the files exist. Mode 1 goes with the
  // public file and 2 with the private one.
  k.lib_pub = ssl_create_rsa_ctx(pub_file.c_str(), nullptr, 1);
  k.lib_priv = ssl_create_rsa_ctx(priv_file.c_str(), nullptr, 2);
  // Has to come after both library contexts are created, as it deletes the files they were given.
  // k.dir then names a directory that is gone.
  std::filesystem::remove_all(k.dir);
  return k;
}

// Encrypting with the private key is the EVP sign operation without a digest, and decrypting that
// with the public key is verify-recover; raw_rsa maps each direction to its call.
enum class rsa_dir { pub_enc, priv_enc, priv_dec, pub_dec };

// The same block loop with the raw EVP operations.
void raw_rsa(EVP_PKEY *key, rsa_dir d, const unsigned char *in, int len) {
  const int k = EVP_PKEY_get_size(key);
  const bool enc = d == rsa_dir::pub_enc || d == rsa_dir::priv_enc;
  // PKCS #1 v1.5 padding takes at least 11 bytes of each block. A 2048-bit key has k = 256, so an
  // encryption takes 245 bytes at a time and a decryption whole blocks of 256.
  const int piece = enc ? k - 11 : k;
  // 256 plain bytes need 256 / 245 + 1 = 2 blocks, so 2 * 256 + 1 = 513 bytes are allocated. An
  // exact multiple of 245 gets one block to spare. Decryption shrinks its input, so len + 1 is
  // enough.
  const std::size_t size =
      enc ? static_cast<std::size_t>((len / piece + 1) * k + 1) : static_cast<std::size_t>(len + 1);
  buffer out = zeroed(size);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(raw().ctx, key, nullptr);
  switch (d) {
    case rsa_dir::pub_enc:
      EVP_PKEY_encrypt_init(ctx);
      break;
    case rsa_dir::priv_enc:
      EVP_PKEY_sign_init(ctx);
      break;
    case rsa_dir::priv_dec:
      EVP_PKEY_decrypt_init(ctx);
      break;
    case rsa_dir::pub_dec:
      EVP_PKEY_verify_recover_init(ctx);
      break;
  }
  // The padding mode belongs to the operation, so it can be set only after one of the init calls
  // above.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  std::size_t off = 0;
  for (int i = 0; i < len; i += piece) {
    // The last piece may be shorter: 256 bytes are split into 245 and 11.
    const int n = len - i < piece ? len - i : piece;
    // Goes in as the space left and comes back as the bytes written. In a decryption each 256-byte
    // block yields at most 245 bytes, so the space left never falls below one block.
    std::size_t out_len = size - off;
    switch (d) {
      case rsa_dir::pub_enc:
        EVP_PKEY_encrypt(ctx, out.get() + off, &out_len, in + i, static_cast<std::size_t>(n));
        break;
      case rsa_dir::priv_enc:
        EVP_PKEY_sign(ctx, out.get() + off, &out_len, in + i, static_cast<std::size_t>(n));
        break;
      case rsa_dir::priv_dec:
        EVP_PKEY_decrypt(ctx, out.get() + off, &out_len, in + i, static_cast<std::size_t>(n));
        break;
      case rsa_dir::pub_dec:
        EVP_PKEY_verify_recover(ctx, out.get() + off, &out_len, in + i,
                                static_cast<std::size_t>(n));
        break;
    }
    // Advances by what was really written, because decrypted pieces are shorter than the blocks
    // they came from.
    off += out_len;
  }
  EVP_PKEY_CTX_free(ctx);
  benchmark::DoNotOptimize(out.get());
}

void register_rsa() {
  // The key pair is generated once, during registration, and serves every size and direction.
  static const rsa_keys k = make_rsa_keys();
  for (int n : sizes) {
    const auto in = std::make_shared<std::vector<unsigned char>>(data(static_cast<std::size_t>(n)));
    struct dir {
      const char *name;
      bool encrypt;
      ssl_rsa_ctx *lib;
      EVP_PKEY *key;
      rsa_dir d;
      ssl_rsa_ctx *producer;  // makes the ciphertext that a decryption reads
    };
    const dir dirs[] = {
        {"ssl_rsa_encrypt(public)", true, k.lib_pub, k.pub, rsa_dir::pub_enc, nullptr},
        {"ssl_rsa_encrypt(private)", true, k.lib_priv, k.priv, rsa_dir::priv_enc, nullptr},
        {"ssl_rsa_decrypt(private)", false, k.lib_priv, k.priv, rsa_dir::priv_dec, k.lib_pub},
        {"ssl_rsa_decrypt(public)", false, k.lib_pub, k.pub, rsa_dir::pub_dec, k.lib_priv},
    };
    for (const dir &d : dirs) {
      // Encryptions share the plain input. A decryption gets its own ciphertext, made with the
      // opposite key: the public key's output is read by the private key and the other way round.
      auto input = in;
      if (!d.encrypt) {
        unsigned char *c = nullptr;
        int cl = 0;
        ssl_rsa_encrypt(d.producer, in->data(), n, &c, &cl);
        input = std::make_shared<std::vector<unsigned char>>(c, c + cl);
        ssl_free_buffer(c);
      }
      const int len = static_cast<int>(input->size());
      // Private-key operations on 64 KiB take a good part of a second.
      const bool slow = (d.d == rsa_dir::priv_enc || d.d == rsa_dir::priv_dec) && n > 4096;
      // 64 KiB is 268 blocks of up to 245 bytes, so one call makes 268 private-key operations. A
      // fixed 4 iterations, repeated 3 times by reg, bounds the time this takes.
      const int iterations = slow ? 4 : 0;
      reg(
          label(false, d.name, n),
          [=](benchmark::State &s) {
            lib_call(s, [&](unsigned char **o, int *l) {
              return d.encrypt ? ssl_rsa_encrypt(d.lib, input->data(), len, o, l)
                               : ssl_rsa_decrypt(d.lib, input->data(), len, o, l);
            });
          },
          iterations);
      reg(
          label(true, d.name, n),
          [=](benchmark::State &s) {
            for (auto _ : s) raw_rsa(d.key, d.d, input->data(), len);
          },
          iterations);
    }
  }
}

// Prints the usual console output, then one line per function and size
// with the ratio of the library's time to the baseline's. CPU time, not wall
// time: it suffers less from other work on a busy machine.
// The rows with a goal against the floor, timed in paired turns (see
// paired.h): AES-128-CBC both ways, AES-256-ECB, DES-CBC and MD5 hex at 16
// and 256 bytes.
void run_paired() {
  namespace qb = quillsec::bench;
  static const unsigned char aes_iv[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const unsigned char des_iv[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  static const char *key = "0123456789abcdefghijklmnopqrstuv";
  const auto *k = reinterpret_cast<const unsigned char *>(key);
  struct cipher_row {
    const char *name;
    cipher_fn fn;
    const EVP_CIPHER *cipher;
    const unsigned char *iv;
    cipher_fn producer;  // makes what a decryption reads; null for an encryption
  };
  const cipher_row ciphers[] = {
      {"ssl_aes_encrypt", ssl_aes_encrypt, raw().aes128cbc, aes_iv, nullptr},
      {"ssl_aes_decrypt", ssl_aes_decrypt, raw().aes128cbc, aes_iv, ssl_aes_encrypt},
      {"ssl_aes_ecb256_encrypt", ssl_aes_ecb256_encrypt, raw().aes256ecb, nullptr, nullptr},
      {"ssl_aes_ecb256_decrypt", ssl_aes_ecb256_decrypt, raw().aes256ecb, nullptr,
       ssl_aes_ecb256_encrypt},
      {"ssl_des_encrypt", ssl_des_encrypt, raw().des, des_iv, nullptr},
      {"ssl_des_decrypt", ssl_des_decrypt, raw().des, des_iv, ssl_des_encrypt},
  };
  qb::print_paired_header("floor");
  for (const cipher_row &c : ciphers) {
    for (int n : {16, 256}) {
      std::vector<unsigned char> in = data(static_cast<std::size_t>(n));
      // The table has no direction field: a row without a producer is an encryption.
      const int enc = c.producer == nullptr ? 1 : 0;
      if (enc == 0) {
        unsigned char *ct = nullptr;
        int cl = 0;
        c.producer(key, in.data(), n, &ct, &cl);
        // Replaces the plain text with its ciphertext: 16 bytes become 32 for AES and 24 for DES.
        // The label below still shows the plain size n.
        in.assign(ct, ct + cl);
        ssl_free_buffer(ct);
      }
      const int len = static_cast<int>(in.size());
      EVP_CIPHER_CTX *ctx = kept_context(c.cipher);
      // One size for both directions: an encryption needs up to 16 bytes of padding, while a
      // decryption needs no more than the input's length.
      buffer out = unfilled(in.size() + 16);
      // Both lambdas capture by reference, so input, output and context have to outlive this call.
      // The library side includes the release of its buffer in each turn.
      const qb::paired_result r = qb::paired(
          [&] {
            unsigned char *o = nullptr;
            int ol = 0;
            c.fn(key, in.data(), len, &o, &ol);
            ssl_free_buffer(o);
          },
          [&] { floor_cipher(ctx, enc, k, c.iv, in.data(), len, out.get()); });
      qb::print_paired(label(false, c.name, n).c_str(), r);
    }
  }
  static thread_local EVP_MD_CTX *md = EVP_MD_CTX_new();
  for (int n : {16, 256}) {
    const std::vector<unsigned char> in = data(static_cast<std::size_t>(n));
    // Both sides write to the same array, each overwriting all 33 characters.
    char hex[33];
    int hl = 0;
    const qb::paired_result r = qb::paired(
        [&] {
          ssl_md5_digest(in.data(), n, hex, &hl);
          benchmark::DoNotOptimize(hex);
        },
        [&] {
          floor_md5(md, in.data(), n, hex);
          benchmark::DoNotOptimize(hex);
        });
    qb::print_paired(label(false, "ssl_md5_digest", n).c_str(), r);
  }
}

// Collects medians while the benchmarks report and prints the comparison at the end, because a
// function and its baselines arrive in separate reports.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      // Keeps only the median aggregate, under the name given at registration. function_name
      // leaves out the suffixes Google Benchmark adds for minimum time and repeats, so a prefix
      // plus name finds the matching baseline.
      if (r.aggregate_name == "median") times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-34s %10s %10s %10s %10s %7s %7s %7s\n", "function/size", "library", "raw",
                "limit", "floor", "/raw", "/limit", "/floor");
    for (const auto &[name, t] : times_) {
      // A colon marks a baseline, which appears as a column in its function's row and not as a row
      // of its own.
      if (name.find(':') != std::string::npos) continue;
      const auto base = times_.find("raw:" + name);
      // The raw time is required for a row, and the check also keeps the division below from
      // dividing by zero. Missing limit or floor times only print as "-".
      if (base == times_.end() || base->second <= 0) continue;
      std::printf("%-34s %10.1f %10.1f", name.c_str(), t, base->second);
      const double limit = time_of("limit:" + name), floor = time_of("floor:" + name);
      for (double b : {limit, floor}) {
        if (b > 0) {
          std::printf(" %10.1f", b);
        } else {
          std::printf(" %10s", "-");
        }
      }
      // Values above 1 mean the library is slower: 150 ns against a raw time of 100 ns prints
      // 1.500.
      std::printf(" %7.3f", t / base->second);
      for (double b : {limit, floor}) {
        if (b > 0) {
          std::printf(" %7.3f", t / b);
        } else {
          std::printf(" %7s", "-");
        }
      }
      std::printf("\n");
    }
    std::printf("(CPU time in %s per call, median of the repetitions)\n", "ns");
  }

 private:
  // The median time of a case, or 0 when it did not run.
  double time_of(const std::string &name) const {
    const auto i = times_.find(name);
    return i == times_.end() ? 0 : i->second;
  }

  // Sorted by name as text, so the sizes of a function do not appear in numeric order: "/1048576"
  // comes before "/16".
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  // Registration also prepares the inputs, so the library already encodes, encrypts and creates
  // RSA contexts here, before any benchmark runs.
  register_base64();
  register_ciphers();
  register_digest();
  register_rsa();
  // Repetitions of all benchmarks run interleaved in random order, so that a
  // function and its baseline see the same load on a busy machine.
  std::vector<char *> args(argv, argv + argc);
  // A writable static array, because the argument list holds plain char pointers.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name, ahead of the user's own arguments, so that the same flag
  // given on the command line is parsed later and wins.
  args.insert(args.begin() + 1, interleave);
  // Counted before the null is appended, since argc does not include the terminating null pointer
  // of an argument list.
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Skipped with a fixed iteration count, as the paired timing would add instructions that do not
  // belong to the counted calls.
  if (fixed_iterations() == 0) run_paired();
  benchmark::Shutdown();
  return 0;
}
