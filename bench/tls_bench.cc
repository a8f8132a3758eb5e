// TLS sessions of the library against raw OpenSSL sessions measured in the
// same run, both TLS 1.2 clients over loopback to the same kind of OpenSSL
// peer. The library's sessions move bytes through its own socket BIO and
// its error handling; the raw ones use SSL_set_fd and SSL_write/SSL_read.
// Cases: a bulk send of 1 MiB per iteration in 16 KiB writes (the peer reads
// and drops), and a 64-byte ping-pong (the peer echoes). After the runs a
// table gives the library's time as a ratio of the raw session's, from the
// medians of five runs each (interleave them with
// --benchmark_enable_random_interleaving=true on a busy machine).
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillsec.h"
#include "support/loopback.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"
#include "tls/ssl_ctx.h"
#include "tls/ssl_socket.h"

namespace {

using namespace quillsec;
using namespace quillsec::test;

enum class mode { bulk, ping_pong };
constexpr int chunk = 16384;
constexpr int bulk_bytes = 1 << 20;
constexpr int ping_bytes = 64;

test_pki *pki = nullptr;

void quiet(const char *, void *) {}

// One client connection to a peer thread that drops or echoes what it reads.
struct connection {
  tcp_pair pair = make_tcp_pair();
  ossl_unique<SSL_CTX> peer_ctx = peer_server_ctx(*pki);
  std::thread peer;

  explicit connection(mode m) {
    peer = std::thread([this, m] {
      ossl_unique<SSL> ssl = peer_accept(peer_ctx.get(), pair.server.get());
      if (ssl == nullptr) return;
      std::vector<unsigned char> buf(chunk);
      for (;;) {
        const int n = SSL_read(ssl.get(), buf.data(), m == mode::bulk ? chunk : ping_bytes);
        if (n <= 0) break;
        if (m == mode::ping_pong && SSL_write(ssl.get(), buf.data(), n) != n) break;
      }
      SSL_shutdown(ssl.get());
    });
  }
  ~connection() {
    if (peer.joinable()) peer.join();
  }
};

bool read_all_lib(hssl_socket s, unsigned char *p, int len) {
  while (len > 0) {
    const int n = ssl_recv(s, p, len);
    if (n <= 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

void run_library(benchmark::State &state, mode m) {
  connection c(m);
  hssl_ctx ctx = ssl_create(0);
  hssl_socket s = ssl_connect(ctx, c.pair.client.get());
  if (s == nullptr) {
    state.SkipWithError("handshake failed");
    ssl_destroy(ctx);
    return;
  }
  std::vector<unsigned char> buf(chunk, 0x42);
  for (auto _ : state) {
    if (m == mode::bulk) {
      for (int sent = 0; sent < bulk_bytes; sent += chunk) {
        if (ssl_send(s, buf.data(), chunk) != chunk) state.SkipWithError("send failed");
      }
    } else if (ssl_send(s, buf.data(), ping_bytes) != ping_bytes ||
               !read_all_lib(s, buf.data(), ping_bytes)) {
      state.SkipWithError("ping failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * (m == mode::bulk ? bulk_bytes : ping_bytes));
  state.SetItemsProcessed(state.iterations());
  ssl_close(s);
  ssl_destroy(ctx);
}

void run_raw(benchmark::State &state, mode m) {
  connection c(m);
  ossl_unique<SSL_CTX> ctx = peer_client_ctx(TLS1_2_VERSION, TLS1_2_VERSION);
  ossl_unique<SSL> s = peer_connect(ctx.get(), c.pair.client.get());
  if (s == nullptr) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<unsigned char> buf(chunk, 0x42);
  for (auto _ : state) {
    if (m == mode::bulk) {
      for (int sent = 0; sent < bulk_bytes; sent += chunk) {
        if (SSL_write(s.get(), buf.data(), chunk) != chunk) state.SkipWithError("send failed");
      }
    } else if (SSL_write(s.get(), buf.data(), ping_bytes) != ping_bytes ||
               !peer_read_all(s.get(), buf.data(), ping_bytes)) {
      state.SkipWithError("ping failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * (m == mode::bulk ? bulk_bytes : ping_bytes));
  state.SetItemsProcessed(state.iterations());
  SSL_shutdown(s.get());
}

class collecting_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    // With repetitions the median stands for the case; without, the one run.
    for (const Run &r : runs) {
      auto it = r.counters.find("items_per_second");
      if (r.error_occurred || it == r.counters.end()) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.function_name))) {
        rate[r.run_name.function_name] = it->second.value;
      }
      if (median) medians.insert(r.run_name.function_name);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char **argv) {
  ssl_init();
  ssl_set_log_callback(quiet, nullptr);
  test_pki made;
  pki = &made;
  const std::pair<const char *, mode> modes[] = {{"bulk_1MiB", mode::bulk},
                                                 {"ping_pong_64B", mode::ping_pong}};
  for (const auto &[name, m] : modes) {
    benchmark::RegisterBenchmark((std::string("library/") + name).c_str(), run_library, m)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("raw/") + name).c_str(), run_raw, m)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  collecting_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-16s %14s %14s %20s\n", "case", "library op/s", "raw op/s", "time ratio lib/raw");
  for (const auto &[name, m] : modes) {
    const double lib = reporter.rate[std::string("library/") + name];
    const double raw = reporter.rate[std::string("raw/") + name];
    std::printf("%-16s %14.0f %14.0f %20.3f\n", name, lib, raw, lib > 0 ? raw / lib : 0.0);
  }
  pki = nullptr;
  ssl_set_log_callback(nullptr, nullptr);
  ssl_uninit();
  return 0;
}
