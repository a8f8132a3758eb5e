// The request engine against a raw non-blocking epoll client written here
// with sockets and OpenSSL directly, measured in the same run against the
// same peers. Per request both open a non-blocking socket (no Nagle delay,
// zero linger), connect, run a TLS handshake that resumes the slot's last
// session (TLS cases), send one frame with a 64-byte body, read the reply
// frame and close (TLS: a close-notify first). The raw client keeps its
// in-flight count by starting a new request as each one ends; the engine
// does the same from its callback, on its one I/O thread. Cases: plain 64 B
// with 100 and 1,000 in flight, TLS 1.2 and 1.3 resumed with 100 in flight.
// The two clients take turns of 0.6 s, eleven rounds each, so that changes
// in the machine's load fall on both; the table gives each one's median
// requests per second and the median of the per-round ratios.
//
// Then many slow devices: 10,000 plain requests against a peer that
// answers each 500 ms after it came, on one engine thread: the time from
// the first submit to the last result, and the process's growth in resident
// memory per request in flight; 2,000 TLS requests in flight waiting for a
// delayed reply, and their memory; and the blocking handle on 64 threads for
// the same 10,000 requests.
//
// The peers are delay peers (tests/client/delay_peer), each in a process of
// its own (forked before any thread starts), eight per throughput case and
// four per slow case, so that they are not what limits the clients. The library logs to its default
// sink, as in a program that sets no callback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/delay_peer.h"
#include "client/test_peer.h"
#include "quillsec.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"

namespace {

using clock_type = std::chrono::steady_clock;
using quillsec::test::bytes;

constexpr int body_size = 64;
constexpr auto warm_up = std::chrono::milliseconds(200);
constexpr auto window = std::chrono::milliseconds(600);
constexpr int rounds = 11;

// argv[1], when given, picks the rows whose names contain it ("TLS",
// "slow").
const char *only = nullptr;
bool wanted(const char *row) {
  return only == nullptr || std::strstr(row, only) != nullptr;
}

const bytes &request_frame() {
  static const bytes frame = [] {
    const std::uint32_t word[8] = {0x9EBAACE9u, 1, 1, 0, 7, 0, body_size, 0};
    return quillsec::test::encode_frame(word, bytes(body_size, 'b'));
  }();
  return frame;
}

// ---- Peers, each in a process of its own ------------------------------------------

void raise_descriptor_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// The write ends of every peer's control pipe, which each later child must
// close, or an earlier peer would never see its end.
std::vector<int> &control_ends() {
  static std::vector<int> ends;
  return ends;
}

class peer_process {
 public:
  // tls_version: 0 plain, else the only TLS version the peer speaks.
  peer_process(const quillsec::test::test_pki &pki, int tls_version, int delay_ms) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::exit(1);
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      for (const int fd : control_ends()) ::close(fd);
      ::close(to[1]);
      ::close(from[0]);
      raise_descriptor_limit();
      quillsec::ossl_unique<SSL_CTX> ctx;
      quillsec::test::delay_peer_options o;
      o.delay_ms = delay_ms;
      if (tls_version != 0) {
        ctx = quillsec::test::peer_server_ctx(pki, tls_version, tls_version);
        o.tls = ctx.get();
      }
      {
        quillsec::test::delay_peer peer(o);
        const unsigned port = peer.port();
        if (::write(from[1], &port, sizeof port) != sizeof port) _exit(1);
        char c;
        // Until the parent closes its end (or goes).
        while (::read(to[0], &c, 1) > 0) {
        }
      }
      _exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    control_ = to[1];
    control_ends().push_back(control_);
    if (::read(from[0], &port_, sizeof port_) != sizeof port_) std::exit(1);
    ::close(from[0]);
  }
  ~peer_process() {
    std::erase(control_ends(), control_);
    ::close(control_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  peer_process(const peer_process &) = delete;
  peer_process &operator=(const peer_process &) = delete;
  unsigned port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  unsigned port_ = 0;
};

using peer_group = std::vector<std::unique_ptr<peer_process>>;

peer_group start_peers(const quillsec::test::test_pki &pki, int tls_version, int delay_ms,
                       int count) {
  peer_group g;
  for (int i = 0; i < count; ++i) {
    g.push_back(std::make_unique<peer_process>(pki, tls_version, delay_ms));
  }
  return g;
}

// ---- The raw client ----------------------------------------------------------------

SSL_CTX *raw_ctx(int version) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

class raw_client {
 public:
  raw_client(std::vector<unsigned> ports, SSL_CTX *tls, int in_flight)
      : ports_(std::move(ports)), tls_(tls) {
    thread_ = std::thread([this, in_flight] { run(in_flight); });
  }
  ~raw_client() {
    stopping_ = true;
    thread_.join();
  }
  std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  std::uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  enum class phase { connecting, handshaking, sending, receiving };
  struct slot {
    int fd = -1;
    unsigned port = 0;
    SSL *ssl = nullptr;
    SSL_SESSION *session = nullptr;
    phase ph = phase::connecting;
    std::size_t sent = 0;
    std::size_t have = 0;
    std::size_t need = 0;
    std::uint32_t watching = 0;
    unsigned char in[256];
  };

  void start(int ep, slot &s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const linger l{1, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(s.port));
    s.sent = s.have = s.need = 0;
    s.ph = phase::connecting;
    ::connect(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &s;
    s.watching = EPOLLOUT;
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  }

  void finish(int ep, slot &s, bool ok) {
    (ok ? done_ : failed_).fetch_add(1, std::memory_order_relaxed);
    if (s.ssl != nullptr) {
      if (ok) {
        // The newest session (a TLS 1.3 ticket comes with the reply).
        if (s.session != nullptr) SSL_SESSION_free(s.session);
        s.session = SSL_get1_session(s.ssl);
        SSL_shutdown(s.ssl);
      }
      SSL_free(s.ssl);
      s.ssl = nullptr;
    }
    // Closing takes the socket out of the epoll set.
    ::close(s.fd);
    s.fd = -1;
    if (!stopping_) start(ep, s);
  }

  void watch(int ep, slot &s, std::uint32_t events) {
    if (s.watching == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &s;
    epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
    s.watching = events;
  }

  void step(int ep, slot &s) {
    if (s.ph == phase::connecting) {
      int err = 0;
      socklen_t n = sizeof err;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &n);
      if (err != 0) return finish(ep, s, false);
      if (tls_ != nullptr) {
        s.ssl = SSL_new(tls_);
        SSL_set_fd(s.ssl, s.fd);
        if (s.session != nullptr) SSL_set_session(s.ssl, s.session);
        s.ph = phase::handshaking;
      } else {
        s.ph = phase::sending;
      }
    }
    if (s.ph == phase::handshaking) {
      const int r = SSL_connect(s.ssl);
      if (r != 1) {
        const int e = SSL_get_error(s.ssl, r);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ) return watch(ep, s, EPOLLIN);
        if (e == SSL_ERROR_WANT_WRITE) return watch(ep, s, EPOLLOUT);
        return finish(ep, s, false);
      }
      s.ph = phase::sending;
    }
    const bytes &frame = request_frame();
    while (s.ph == phase::sending) {
      const std::size_t left = frame.size() - s.sent;
      int w;
      if (s.ssl != nullptr) {
        w = SSL_write(s.ssl, frame.data() + s.sent, static_cast<int>(left));
        if (w <= 0) {
          const int e = SSL_get_error(s.ssl, w);
          ERR_clear_error();
          if (e == SSL_ERROR_WANT_WRITE) return watch(ep, s, EPOLLOUT);
          if (e == SSL_ERROR_WANT_READ) return watch(ep, s, EPOLLIN);
          return finish(ep, s, false);
        }
      } else {
        w = static_cast<int>(::send(s.fd, frame.data() + s.sent, left, MSG_NOSIGNAL));
        if (w < 0 && errno == EAGAIN) return watch(ep, s, EPOLLOUT);
        if (w <= 0) return finish(ep, s, false);
      }
      s.sent += static_cast<std::size_t>(w);
      if (s.sent == frame.size()) {
        s.ph = phase::receiving;
        return watch(ep, s, EPOLLIN);
      }
    }
    for (;;) {
      const std::size_t room = sizeof s.in - s.have;
      int n;
      if (s.ssl != nullptr) {
        n = SSL_read(s.ssl, s.in + s.have, static_cast<int>(room));
        if (n <= 0) {
          const int e = SSL_get_error(s.ssl, n);
          ERR_clear_error();
          if (e == SSL_ERROR_WANT_READ) return;
          return finish(ep, s, false);
        }
      } else {
        n = static_cast<int>(::recv(s.fd, s.in + s.have, room, 0));
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) return finish(ep, s, false);
      }
      s.have += static_cast<std::size_t>(n);
      if (s.need == 0 && s.have >= 32) {
        std::uint32_t word[8];
        quillsec::test::decode_header(s.in, word);
        s.need = static_cast<std::size_t>(word[6]) + 64;
        if (word[0] != 0x9EBAACE9u || s.need > sizeof s.in) return finish(ep, s, false);
      }
      if (s.need != 0 && s.have >= s.need) return finish(ep, s, true);
    }
  }

  void run(int in_flight) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<slot> all(static_cast<std::size_t>(in_flight));
    for (std::size_t i = 0; i < all.size(); ++i) {
      all[i].port = ports_[i % ports_.size()];
      start(ep, all[i]);
    }
    epoll_event events[256];
    while (!stopping_) {
      const int n = epoll_wait(ep, events, 256, 100);
      for (int i = 0; i < n; ++i) step(ep, *static_cast<slot *>(events[i].data.ptr));
    }
    for (slot &s : all) {
      if (s.ssl != nullptr) SSL_free(s.ssl);
      if (s.session != nullptr) SSL_SESSION_free(s.session);
      if (s.fd >= 0) ::close(s.fd);
    }
    ::close(ep);
  }

  std::vector<unsigned> ports_;
  SSL_CTX *tls_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> done_{0}, failed_{0};
  std::thread thread_;
};

// ---- The engine, keeping its in-flight count from its callback -----------------------

class engine_client {
 public:
  engine_client(hssl_client c, std::vector<unsigned> ports, int tls_version, int in_flight)
      : ports_(std::move(ports)), tls_(tls_version != 0), e_(ssl_engine_new(c, 1)) {
    ssl_engine_set_limits(e_, in_flight, 0, 0);
    ssl_engine_set_callback(e_, on_result, this);
    for (int i = 0; i < in_flight; ++i) submit();
  }
  ~engine_client() {
    stopping_ = true;
    // The requests in flight end; then the engine goes.
    const auto end = clock_type::now() + std::chrono::seconds(30);
    ssl_engine_stats s{};
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ssl_engine_get_stats(e_, &s);
    } while ((s.in_flight != 0 || s.queued != 0) && clock_type::now() < end);
    ssl_engine_free(e_);
  }
  std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  std::uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  static void on_result(const ssl_engine_result *r, void *self) {
    auto *me = static_cast<engine_client *>(self);
    (r->result == 0 ? me->done_ : me->failed_).fetch_add(1, std::memory_order_relaxed);
    ssl_free_buffer(r->body);
    if (!me->stopping_) me->submit();
  }
  void submit() {
    static unsigned char body[body_size];
    std::memset(body, 'b', sizeof body);
    ssl_msg req{7, body, body_size, 0};
    ssl_engine_request r{};
    r.host = "127.0.0.1";
    r.port = ports_[next_.fetch_add(1, std::memory_order_relaxed) % ports_.size()];
    r.req = &req;
    r.use_tls = tls_ ? 1 : 0;
    r.timeout_ms = 30000;
    ssl_engine_submit(e_, &r, nullptr);
  }

  std::vector<unsigned> ports_;
  bool tls_;
  hssl_engine e_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> done_{0}, failed_{0};
  std::atomic<std::size_t> next_{0};  // the constructor and the callback both submit
};

template <class Client>
double requests_per_second(Client &c) {
  std::this_thread::sleep_for(warm_up);
  const std::uint64_t a = c.done();
  const auto t0 = clock_type::now();
  std::this_thread::sleep_for(window);
  const std::uint64_t b = c.done();
  return static_cast<double>(b - a) / std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

hssl_client engine_handle(int tls_version) {
  hssl_client c = ssl_client_new();
  ssl_client_set_verify(c, 0);
  if (tls_version != 0) ssl_client_set_tls_versions(c, tls_version, tls_version);
  return c;
}

std::vector<unsigned> ports_of(const peer_group &g) {
  std::vector<unsigned> p;
  for (const auto &peer : g) p.push_back(peer->port());
  return p;
}

void throughput_row(const char *name, const peer_group &peers, int tls_version, int in_flight) {
  if (!wanted(name)) return;
  std::vector<double> lib, raw;
  std::uint64_t failures = 0;
  SSL_CTX *ctx = tls_version != 0 ? raw_ctx(tls_version) : nullptr;
  hssl_client handle = engine_handle(tls_version);
  ssl_client_stats before{};
  ssl_client_get_stats(handle, &before);
  for (int r = 0; r < rounds; ++r) {
    {
      raw_client c(ports_of(peers), ctx, in_flight);
      raw.push_back(requests_per_second(c));
      failures += c.failed();
    }
    {
      engine_client c(handle, ports_of(peers), tls_version, in_flight);
      lib.push_back(requests_per_second(c));
      failures += c.failed();
    }
  }
  ssl_client_stats after{};
  ssl_client_get_stats(handle, &after);
  // The ratio is the median of each turn's ratio to the raw turn just
  // before it, which the machine's drift between turns does not move.
  std::vector<double> turns;
  for (std::size_t i = 0; i < lib.size(); ++i) turns.push_back(lib[i] / raw[i]);
  const double l = median(lib), w = median(raw);
  std::printf("%-34s %10.0f %10.0f %7.3f %9llu %9llu %6llu\n", name, l, w, median(turns),
              static_cast<unsigned long long>(after.full_handshakes - before.full_handshakes),
              static_cast<unsigned long long>(after.resumed_handshakes - before.resumed_handshakes),
              static_cast<unsigned long long>(failures));
  ssl_client_free(handle);
  if (ctx != nullptr) SSL_CTX_free(ctx);
}

// ---- Many slow devices -------------------------------------------------------------

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct slow_result {
  double seconds = 0;  // first submit to last result
  double kib_per = 0;  // growth of resident memory per request in flight
  int ok = 0, failed = 0;
};

// n requests at once on one engine thread against peers that answer after a
// delay; resident memory sampled while they wait.
slow_result slow_devices(const peer_group &peers, int tls_version, int n) {
  hssl_client handle = engine_handle(tls_version);
  hssl_engine e = ssl_engine_new(handle, 1);
  ssl_engine_set_limits(e, n, 0, 0);
  const std::vector<unsigned> ports = ports_of(peers);
  static unsigned char body[body_size];
  std::memset(body, 'b', sizeof body);
  ssl_msg req{7, body, body_size, 0};
  ssl_engine_request r{};
  r.host = "127.0.0.1";
  r.req = &req;
  r.use_tls = tls_version != 0 ? 1 : 0;
  r.timeout_ms = 30000;
  // A warm-up request per peer: the library's and OpenSSL's one-time state,
  // and the sessions the TLS requests then resume.
  std::vector<ssl_engine_result> res(1024);
  for (const unsigned p : ports) {
    r.port = p;
    ssl_engine_submit(e, &r, nullptr);
  }
  for (std::size_t got = 0; got < ports.size();) {
    const int k = ssl_engine_poll(e, res.data(), static_cast<int>(res.size()), 30000);
    if (k <= 0) break;
    for (int i = 0; i < k; ++i) ssl_free_buffer(res[i].body);
    got += static_cast<std::size_t>(k);
  }
  const long before = resident_kib();
  slow_result out;
  const auto t0 = clock_type::now();
  for (int i = 0; i < n; ++i) {
    r.port = ports[static_cast<std::size_t>(i) % ports.size()];
    ssl_engine_submit(e, &r, nullptr);
  }
  long peak = resident_kib();
  while (out.ok + out.failed < n && clock_type::now() - t0 < std::chrono::seconds(60)) {
    const int k = ssl_engine_poll(e, res.data(), static_cast<int>(res.size()), 20);
    peak = std::max(peak, resident_kib());
    for (int i = 0; i < k; ++i) {
      (res[i].result == 0 ? out.ok : out.failed) += 1;
      ssl_free_buffer(res[i].body);
    }
  }
  out.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  out.kib_per = static_cast<double>(peak - before) / n;
  ssl_engine_free(e);
  ssl_client_free(handle);
  return out;
}

// The same n requests through the blocking handle on threads threads.
double blocking_threads(const peer_group &peers, int n, int threads) {
  hssl_client handle = engine_handle(0);
  const std::vector<unsigned> ports = ports_of(peers);
  std::atomic<int> next{0}, failed{0};
  const auto t0 = clock_type::now();
  std::vector<std::thread> all;
  for (int t = 0; t < threads; ++t) {
    all.emplace_back([&] {
      unsigned char body[body_size];
      std::memset(body, 'b', sizeof body);
      unsigned char reply[256];
      for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        ssl_msg req{7, body, body_size, 0};
        ssl_msg rsp{0, reply, sizeof reply, 0};
        if (ssl_client_send_msg(handle, "127.0.0.1",
                                ports[static_cast<std::size_t>(i) % ports.size()], &req, &rsp,
                                nullptr, 0, 0, 30000) != 0) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (std::thread &t : all) t.join();
  const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
  if (failed.load() != 0) std::printf("  (%d blocking requests failed)\n", failed.load());
  ssl_client_free(handle);
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) only = argv[1];
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_descriptor_limit();
  signal(SIGPIPE, SIG_IGN);
  quillsec::test::test_pki pki;
  if (!pki.ok()) return 1;
  // Every peer before any thread: they are forked.
  const peer_group plain = start_peers(pki, 0, 0, 8);
  const peer_group tls12 = start_peers(pki, TLS1_2_VERSION, 0, 8);
  const peer_group tls13 = start_peers(pki, TLS1_3_VERSION, 0, 8);
  const peer_group slow = start_peers(pki, 0, 500, 4);
  const peer_group slow_tls = start_peers(pki, TLS1_3_VERSION, 2000, 4);
  // The default log sink, as a program that sets none has it: INFO lines
  // are not even formatted.
  ssl_init();

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  std::printf("engine against a raw epoll client: nproc %u, descriptor limit %llu\n\n",
              std::thread::hardware_concurrency(), static_cast<unsigned long long>(lim.rlim_cur));
  std::printf("%-34s %10s %10s %7s %9s %9s %6s\n", "requests/s (median of 11)", "engine", "raw",
              "ratio", "full hs", "resumed", "failed");
  throughput_row("plain 64 B, 100 in flight", plain, 0, 100);
  throughput_row("plain 64 B, 1,000 in flight", plain, 0, 1000);
  throughput_row("TLS 1.2 resumed, 100 in flight", tls12, TLS1_2_VERSION, 100);
  throughput_row("TLS 1.3 resumed, 100 in flight", tls13, TLS1_3_VERSION, 100);

  if (!wanted("many slow devices")) {
    ssl_uninit();
    return 0;
  }
  std::printf("\nmany slow devices (one engine thread)\n");
  const slow_result a = slow_devices(slow, 0, 10000);
  std::printf(
      "10,000 plain, reply after 500 ms:   %.2f s first submit to last result, "
      "%d ok, %d failed, %.2f KiB resident per request in flight\n",
      a.seconds, a.ok, a.failed, a.kib_per);
  const slow_result b = slow_devices(slow_tls, TLS1_3_VERSION, 2000);
  std::printf(
      "2,000 TLS 1.3, reply after 2 s:     %.2f s, %d ok, %d failed, %.2f KiB resident "
      "per request in flight\n",
      b.seconds, b.ok, b.failed, b.kib_per);
  const double blocking = blocking_threads(slow, 10000, 64);
  std::printf("10,000 plain through the blocking handle on 64 threads: %.2f s\n", blocking);
  ssl_uninit();
  return 0;
}
