// The packet functions beside raw-OpenSSL baselines of the same work,
// measured in the same run: raw_* makes a fresh cipher and digest context
// per call; limit_* keeps one of each per thread and re-keys it; floor_build
// finds those kept contexts once before the loop and builds in the caller's
// buffer only, without a work buffer (what the library must reach; parsing's
// limit already works in the caller's buffer). The work:
//   building (assemble, generate): AES-128-CBC of the body (mode 1 only),
//     MD5 hex of the encoded body, the 32-byte header, one copy into the
//     caller's buffer;
//   parsing (disassemble, parse): the header read, then decryption (mode 1)
//     or a copy (mode 0) into the caller's buffer.
// Arguments: mode, body size. After the run a table gives each function's
// median CPU time over each baseline's (CPU time, as a busy machine takes the
// processor away from a benchmark now and then).
//
// With QUILLSEC_BENCH_ITERATIONS=N every case runs once for exactly N
// iterations, for counting instructions per call with callgrind.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paired.h"
#include "quillsec.h"

namespace {

const char *const key = "0123456789abcdef";
const unsigned char iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
const std::int64_t sizes[] = {64, 1024, 64 * 1024, 1024 * 1024};

struct algorithms {
  EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_MD *md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  ~algorithms() {
    EVP_CIPHER_free(aes);
    EVP_MD_free(md5);
  }
};
const algorithms &algs() {
  static const algorithms a;
  return a;
}

std::vector<unsigned char> body_of(std::int64_t n) {
  std::vector<unsigned char> b(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
  return b;
}

std::uint32_t be(std::uint32_t x) {
  return __builtin_bswap32(x);
}

// ---- The limits -------------------------------------------------------------

void raw_header(unsigned char *out, std::uint32_t seq, std::uint32_t flag, std::uint32_t n) {
  const std::uint32_t w[8] = {be(0x9EBAACE9u), be(0x01000000u), be(seq), 0,
                              be(1),           be(flag),        be(n),   0};
  std::memcpy(out, w, 32);
}

// Kept per thread by the limits: the AES context fully initialised once,
// the digest context made once.
struct kept_contexts {
  EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
  EVP_MD_CTX *md5 = EVP_MD_CTX_new();
  kept_contexts() { EVP_CipherInit_ex(aes, algs().aes, nullptr, nullptr, nullptr, 1); }
  ~kept_contexts() {
    EVP_CIPHER_CTX_free(aes);
    EVP_MD_CTX_free(md5);
  }
};
kept_contexts &kept() {
  static thread_local kept_contexts k;
  return k;
}

// Two characters per byte from a table made once, as the library does it.
void hex_of(const unsigned char d[16], unsigned char *hex) {
  static const std::vector<unsigned char> pairs = [] {
    static const char digits[] = "0123456789abcdef";
    std::vector<unsigned char> t(512);
    for (std::size_t b = 0; b < 256; ++b) {
      t[2 * b] = static_cast<unsigned char>(digits[b >> 4]);
      t[2 * b + 1] = static_cast<unsigned char>(digits[b & 15]);
    }
    return t;
  }();
  for (int i = 0; i < 16; ++i) std::memcpy(hex + 2 * i, &pairs[2 * d[i]], 2);
}

void kept_md5_hex(const unsigned char *p, std::size_t n, unsigned char *hex) {
  unsigned char d[EVP_MAX_MD_SIZE];
  EVP_MD_CTX *ctx = kept().md5;
  EVP_DigestInit_ex(ctx, algs().md5, nullptr);
  EVP_DigestUpdate(ctx, p, n);
  EVP_DigestFinal_ex(ctx, d, nullptr);
  hex_of(d, hex);
}

void raw_md5_hex(const unsigned char *p, std::size_t n, unsigned char *hex) {
  unsigned char d[16];
  EVP_Digest(p, n, d, nullptr, algs().md5, nullptr);
  hex_of(d, hex);
}

void raw_build(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  const auto body = body_of(state.range(1));
  const int len = static_cast<int>(body.size());
  std::vector<unsigned char> work(body.size() + 96), out(body.size() + 96);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    int n = len;
    if (mode == 1) {
      EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
      int a = 0, b = 0;
      EVP_EncryptInit_ex2(ctx, algs().aes, reinterpret_cast<const unsigned char *>(key), iv,
                          nullptr);
      EVP_EncryptUpdate(ctx, work.data() + 32, &a, body.data(), len);
      EVP_EncryptFinal_ex(ctx, work.data() + 32 + a, &b);
      EVP_CIPHER_CTX_free(ctx);
      n = a + b;
      raw_md5_hex(work.data() + 32, static_cast<std::size_t>(n), work.data() + 32 + n);
      raw_header(work.data(), ++seq, 0xFFFFFFFFu, static_cast<std::uint32_t>(n));
      std::memcpy(out.data(), work.data(), static_cast<std::size_t>(n) + 64);
    } else {
      raw_md5_hex(body.data(), body.size(), out.data() + 32 + n);
      raw_header(out.data(), ++seq, 0, static_cast<std::uint32_t>(n));
      std::memcpy(out.data() + 32, body.data(), body.size());
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

// A reader accepts at most 0x100000 body bytes: the largest mode 1 body
// that encrypts within that is one byte short of 1 MiB.
std::int64_t readable(int mode, std::int64_t size) {
  return mode == 1 && size == 1024 * 1024 ? size - 1 : size;
}

std::vector<unsigned char> frame_of(int mode, const std::vector<unsigned char> &body) {
  std::vector<unsigned char> f(body.size() + 96);
  int n = 0;
  ssl_assemble_msg(1, key, body.data(), static_cast<int>(body.size()), 0, f.data(), &n, mode);
  f.resize(static_cast<std::size_t>(n));
  return f;
}

void raw_parse(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  const auto frame = frame_of(mode, body_of(readable(mode, state.range(1))));
  std::vector<unsigned char> out(frame.size());
  for (auto _ : state) {
    std::uint32_t w[8];
    std::memcpy(w, frame.data(), 32);
    const std::uint32_t n = be(w[6]);
    if (be(w[0]) != 0x9EBAACE9u || n > 0x100000u || frame.size() < n + 64u) state.SkipWithError("");
    if (mode == 1) {
      EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
      int a = 0, b = 0;
      EVP_DecryptInit_ex2(ctx, algs().aes, reinterpret_cast<const unsigned char *>(key), iv,
                          nullptr);
      EVP_DecryptUpdate(ctx, out.data(), &a, frame.data() + 32, static_cast<int>(n));
      EVP_DecryptFinal_ex(ctx, out.data() + a, &b);
      EVP_CIPHER_CTX_free(ctx);
    } else {
      std::memcpy(out.data(), frame.data() + 32, n);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

// One frame parsed on the kept context, straight into out; false for a
// frame that is none.
bool limit_parse_one(int mode, const std::vector<unsigned char> &frame, unsigned char *out) {
  std::uint32_t w[8];
  std::memcpy(w, frame.data(), 32);
  const std::uint32_t n = be(w[6]);
  if (be(w[0]) != 0x9EBAACE9u || n > 0x100000u || frame.size() < n + 64u) return false;
  if (mode == 1) {
    EVP_CIPHER_CTX *ctx = kept().aes;
    int a = 0, b = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key), iv, 0);
    EVP_CipherUpdate(ctx, out, &a, frame.data() + 32, static_cast<int>(n));
    EVP_CipherFinal_ex(ctx, out + a, &b);
  } else {
    std::memcpy(out, frame.data() + 32, n);
  }
  benchmark::DoNotOptimize(out);
  benchmark::ClobberMemory();
  return true;
}

void limit_parse(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  const auto frame = frame_of(mode, body_of(readable(mode, state.range(1))));
  std::vector<unsigned char> out(frame.size());
  for (auto _ : state) {
    if (!limit_parse_one(mode, frame, out.data())) state.SkipWithError("");
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

void floor_md5_hex(EVP_MD_CTX *ctx, const unsigned char *p, std::size_t n, unsigned char *hex) {
  unsigned char d[EVP_MAX_MD_SIZE];
  EVP_DigestInit_ex2(ctx, algs().md5, nullptr);
  EVP_DigestUpdate(ctx, p, n);
  EVP_DigestFinal_ex(ctx, d, nullptr);
  hex_of(d, hex);
}

// One mode-1 frame built on kept contexts found by the caller, straight
// into frame (the floor of building).
void floor_build_one(kept_contexts &k, const unsigned char *body, int len, std::uint32_t seq,
                     unsigned char *frame) {
  int a = 0, b = 0;
  EVP_CipherInit_ex(k.aes, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key), iv, 1);
  EVP_CipherUpdate(k.aes, frame + 32, &a, body, len);
  EVP_CipherFinal_ex(k.aes, frame + 32 + a, &b);
  const int n = a + b;
  floor_md5_hex(k.md5, frame + 32, static_cast<std::size_t>(n), frame + 32 + n);
  raw_header(frame, seq, 0xFFFFFFFFu, static_cast<std::uint32_t>(n));
}

// Building on the kept contexts: through a work buffer copied out at the
// end (the limit), or straight into the caller's buffer with the contexts
// found once (the floor).
template <bool straight>
void kept_build(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  const auto body = body_of(state.range(1));
  const int len = static_cast<int>(body.size());
  std::vector<unsigned char> work(body.size() + 96), out(body.size() + 96);
  unsigned char *const frame = straight ? out.data() : work.data();
  kept_contexts &k = kept();
  std::uint32_t seq = 0;
  for (auto _ : state) {
    int n = len;
    EVP_CIPHER_CTX *aes = straight ? k.aes : kept().aes;
    if (mode == 1 && straight) {
      floor_build_one(k, body.data(), len, ++seq, frame);
    } else if (mode == 1) {
      int a = 0, b = 0;
      EVP_CipherInit_ex(aes, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key), iv, 1);
      EVP_CipherUpdate(aes, frame + 32, &a, body.data(), len);
      EVP_CipherFinal_ex(aes, frame + 32 + a, &b);
      n = a + b;
      kept_md5_hex(frame + 32, static_cast<std::size_t>(n), frame + 32 + n);
      raw_header(frame, ++seq, 0xFFFFFFFFu, static_cast<std::uint32_t>(n));
      std::memcpy(out.data(), frame, static_cast<std::size_t>(n) + 64);
    } else {
      if (straight) {
        floor_md5_hex(k.md5, body.data(), body.size(), out.data() + 32 + n);
      } else {
        kept_md5_hex(body.data(), body.size(), out.data() + 32 + n);
      }
      raw_header(out.data(), ++seq, 0, static_cast<std::uint32_t>(n));
      std::memcpy(out.data() + 32, body.data(), body.size());
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

// ---- The library ------------------------------------------------------------

void assemble(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  const auto body = body_of(state.range(1));
  std::vector<unsigned char> out(body.size() + 96);
  for (auto _ : state) {
    int n = 0;
    if (ssl_assemble_msg(1, key, body.data(), static_cast<int>(body.size()), 0, out.data(), &n,
                         mode) != 0)
      state.SkipWithError("ssl_assemble_msg failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

void generate(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  auto body = body_of(state.range(1));
  std::vector<unsigned char> out(body.size() + 96);
  ssl_msg msg{1, body.data(), static_cast<int>(body.size()), 0};
  for (auto _ : state) {
    int n = static_cast<int>(out.size());
    if (ssl_generate_packet(out.data(), &n, key, mode, &msg) != 0)
      state.SkipWithError("ssl_generate_packet failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

void disassemble(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  const auto frame = frame_of(mode, body_of(readable(mode, state.range(1))));
  std::vector<unsigned char> out(frame.size());
  for (auto _ : state) {
    int n = 0;
    if (ssl_disassemble_msg(key, frame.data(), static_cast<int>(frame.size()), out.data(), &n) != 0)
      state.SkipWithError("ssl_disassemble_msg failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

void parse(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  const auto frame = frame_of(mode, body_of(readable(mode, state.range(1))));
  std::vector<unsigned char> out(frame.size());
  for (auto _ : state) {
    ssl_msg msg{0, out.data(), static_cast<int>(out.size()), 0};
    if (ssl_parse_packet(frame.data(), static_cast<int>(frame.size()), key, 0, &msg) != 0)
      state.SkipWithError("ssl_parse_packet failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

// ---- Registration and the ratio table --------------------------------------

void register_all() {
  const std::pair<const char *, void (*)(benchmark::State &)> all[] = {
      {"raw_build", raw_build},
      {"limit_build", kept_build<false>},
      {"floor_build", kept_build<true>},
      {"assemble", assemble},
      {"generate", generate},
      {"raw_parse", raw_parse},
      {"limit_parse", limit_parse},
      {"disassemble", disassemble},
      {"parse", parse}};
  const char *fixed = std::getenv("QUILLSEC_BENCH_ITERATIONS");
  // Interleaved by size and mode, so that the function and its limit run
  // close together in time.
  for (int mode : {0, 1}) {
    for (std::int64_t size : sizes) {
      for (const auto &[name, fn] : all) {
        auto *b = benchmark::RegisterBenchmark(name, fn)->Args({mode, size});
        if (fixed != nullptr) {
          b->Iterations(std::atoi(fixed))->Repetitions(1);
        } else {
          b->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.1);
        }
      }
    }
  }
}

// Mode 1 at 64 B and 1 KiB, building with ssl_generate_packet against the
// floor and parsing with ssl_parse_packet against the limit (which parses
// straight into the caller's buffer), timed in paired turns (paired.h).
void run_paired() {
  namespace qb = quillsec::bench;
  qb::print_paired_header("floor");
  for (std::int64_t size : {64, 1024}) {
    auto body = body_of(size);
    std::vector<unsigned char> out(body.size() + 96), base(body.size() + 96);
    ssl_msg msg{1, body.data(), static_cast<int>(body.size()), 0};
    kept_contexts &k = kept();
    std::uint32_t seq = 0;
    const qb::paired_result build = qb::paired(
        [&] {
          int n = static_cast<int>(out.size());
          ssl_generate_packet(out.data(), &n, key, 1, &msg);
          benchmark::DoNotOptimize(out.data());
        },
        [&] {
          floor_build_one(k, body.data(), static_cast<int>(body.size()), ++seq, base.data());
          benchmark::DoNotOptimize(base.data());
        });
    const std::string n = std::to_string(size);
    qb::print_paired(("build (ssl_generate_packet) 1/" + n).c_str(), build);
    const auto frame = frame_of(1, body);
    std::vector<unsigned char> plain(frame.size()), plain_base(frame.size());
    const qb::paired_result parse = qb::paired(
        [&] {
          ssl_msg m{0, plain.data(), static_cast<int>(plain.size()), 0};
          ssl_parse_packet(frame.data(), static_cast<int>(frame.size()), key, 1, &m);
          benchmark::DoNotOptimize(plain.data());
        },
        [&] { limit_parse_one(1, frame, plain_base.data()); });
    qb::print_paired(("parse (ssl_parse_packet) 1/" + n).c_str(), parse);
  }
}

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        median_[{r.run_name.function_name, r.run_name.args}] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nratio to the raw-OpenSSL baselines (median CPU time)\n");
    std::printf("%-12s %4s %8s %10s %10s %10s %10s %8s %8s %8s\n", "function", "mode", "size",
                "time ns", "raw ns", "limit ns", "floor ns", "/raw", "/limit", "/floor");
    const std::pair<const char *, const char *> pairs[] = {
        {"assemble", "build"}, {"generate", "build"}, {"disassemble", "parse"}, {"parse", "parse"}};
    for (int mode : {0, 1}) {
      for (std::int64_t size : sizes) {
        const std::string args = std::to_string(mode) + "/" + std::to_string(size);
        for (const auto &[fn, work] : pairs) {
          const auto a = median_.find({fn, args});
          const auto r = median_.find({std::string("raw_") + work, args});
          const auto l = median_.find({std::string("limit_") + work, args});
          // Parsing's limit already decrypts straight into the caller's
          // buffer: it is the floor too.
          const auto f = median_.find(
              {std::string(std::string_view(work) == "parse" ? "limit_" : "floor_") + work, args});
          if (a == median_.end() || r == median_.end() || l == median_.end() || f == median_.end())
            continue;
          std::printf("%-12s %4d %8lld %10.0f %10.0f %10.0f %10.0f %8.3f %8.3f %8.3f\n", fn, mode,
                      static_cast<long long>(size), a->second, r->second, l->second, f->second,
                      a->second / r->second, a->second / l->second, a->second / f->second);
        }
      }
    }
  }

 private:
  std::map<std::pair<std::string, std::string>, double> median_;
};

}  // namespace

int main(int argc, char **argv) {
  register_all();
  // The repetitions of all benchmarks run in a random interleaving, so that
  // a function and its limit see the same conditions of a busy machine.
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  if (std::getenv("QUILLSEC_BENCH_ITERATIONS") == nullptr) run_paired();
  benchmark::Shutdown();
  return 0;
}
