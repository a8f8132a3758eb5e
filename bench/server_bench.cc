// The library's frame server against a raw epoll frame server written here
// with OpenSSL directly, measured in the same run and driven by the same raw
// client. Per request the client opens a connection, runs a TLS 1.2
// handshake that resumes its session (TLS cases), sends one 64-byte frame,
// reads the echo and closes; both servers check the frame as the library
// does (magic, length, the trailer's MD5) and answer with a fresh frame.
// Cases: plain and TLS 1.2 resumed, 1 and 4 server threads. The two servers
// take turns, several rounds each, so that changes in the machine's load
// fall on both; the table gives each one's median requests per second and
// the ratio.
//
// Then memory: 10,000 connections at once, each waiting in a deferred reply
// of the library's server, their clients in a child process; the table
// gives the server's resident memory per waiting connection, plain and TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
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

#include "quillsec.h"
#include "support/run_command.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<unsigned char>;

constexpr int body_size = 64;
// Besides the body a frame carries a 32-byte header and 32 hex digits of MD5, so the 64 added here
// is 32 + 32 and only happens to equal body_size. The total is 128 bytes.
constexpr int frame_size = body_size + 64;

// ---- Frames, made here ---------------------------------------------------------

const EVP_MD *md5() {
  // Fetched once, on first use; C++ makes the initialisation of a function's static thread-safe,
  // so server and client threads can share the pointer without a lock and without a provider
  // lookup per digest.
  static EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

// Writes exactly 32 lowercase digits and no terminating NUL, so the result has to be compared with
// memcmp rather than as a C string. A digest byte 0x3f becomes '3' then 'f': the high nibble goes
// first.
void md5_hex(const unsigned char *p, std::size_t n, unsigned char out[32]) {
  unsigned char d[16];
  unsigned int len = 0;
  EVP_Digest(p, n, d, &len, md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<unsigned char>(hex[d[i] >> 4]);
    out[2 * i + 1] = static_cast<unsigned char>(hex[d[i] & 15]);
  }
}

// Most significant byte first, whatever the host's byte order: 0x9EBAACE9 is stored as 9E BA AC
// E9.
void put32(unsigned char *p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

std::uint32_t get32(const unsigned char *p) {
  // Each byte is widened to 32 unsigned bits before its shift. Left as a promoted int, a first
  // byte of 0x80 or more shifted by 24 would run into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// A frame of body with command cmd and sequence seq.
void make_frame(unsigned char *out, const unsigned char *body, std::uint32_t n, std::uint32_t cmd,
                std::uint32_t seq) {
  // The eight header words land at offsets 0, 4, 8 and so on, which puts seq at 8, cmd at 16 and
  // the body length at 24; raw_server::readable reads the last two back from those offsets. In all
  // n + 64 bytes are written to out: for n = 64 the header fills 0 to 31, the body 32 to 95 and
  // the digest, which covers the body alone, 96 to 127.
  const std::uint32_t w[8] = {0x9EBAACE9u, 0x01000000u, seq, 0, cmd, 0, n, 0};
  for (int i = 0; i < 8; ++i) put32(out + 4 * i, w[i]);
  std::memmove(out + 32, body, n);
  md5_hex(out + 32, n, out + 32 + n);
}

// ---- The raw server ---------------------------------------------------------------
// Threads with an epoll set each, sharing one non-blocking listener watched
// with EPOLLEXCLUSIVE; per connection a small read buffer, the frame checked
// and answered as soon as it is in, TLS with a session cache and tickets.

class raw_server {
 public:
  raw_server(SSL_CTX *tls, int threads) : tls_(tls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still zero, so bind lets the kernel pick a free one. getsockname then
    // writes the chosen address back into a, and port_ is taken from there.
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        ::listen(listener_, 4096) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      std::perror("raw server");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    stop_fd_ = eventfd_like();
    // Threads start last, since run() reads listener_, stop_fd_ and tls_ without any lock and
    // relies on their not changing afterwards.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~raw_server() {
    // The flag is set before the pipe is written, so a thread woken by the pipe finds it true when
    // it tests its loop condition. The threads never read the pipe, so it stays readable and wakes
    // all of them, including one that was busy when the bytes went in.
    stopping_ = true;
    const char c = 1;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &c, 1);
    }
    // The descriptors below may be closed only after the joins, as the threads still use the
    // listener and the pipe in their epoll sets.
    for (auto &t : threads_) t.join();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  unsigned port() const { return port_; }

 private:
  struct conn {
    int fd = -1;
    SSL *ssl = nullptr;
    bool handshaking = false;
    // Bytes of in that are filled. A frame that arrives in pieces stays here between calls of
    // readable, which goes on from this offset at the next wakeup.
    int have = 0;
    unsigned char in[4096];
    unsigned char out[frame_size];
    int out_len = 0, out_at = 0;
  };

  // A non-blocking pipe used as a stop signal. The read end it returns is the same descriptor as
  // stop_pipe_[0], so the destructor closes it through the array and not a second time through
  // stop_fd_.
  int eventfd_like() {
    if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) std::exit(1);
    return stop_pipe_[0];
  }

  // Ends a connection and frees c, so the caller must not touch c afterwards. The close alert is
  // sent before SSL_free because OpenSSL takes a session out of its cache as bad when an
  // established connection is freed without one, and the client wants to resume it.
  static void drop(int ep, conn *c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    if (c->ssl != nullptr) {
      SSL_shutdown(c->ssl);
      SSL_free(c->ssl);
    }
    ::close(c->fd);
    delete c;
  }

  // Reads what is there and answers a whole frame; false when the
  // connection is done.
  bool readable(int ep, conn *c, std::uint32_t &seq) {
    if (c->handshaking) {
      const int r = SSL_accept(c->ssl);
      if (r != 1) {
        const int e = SSL_get_error(c->ssl, r);
        // SSL_get_error also looks at the thread's error queue, which all connections of this
        // thread share. An entry left behind by one of them would make a plain "no data yet" on
        // another look like a fatal error.
        ERR_clear_error();
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
      }
      // Falls through to reading instead of waiting for another event: in a resumed TLS 1.2
      // handshake the client speaks last, so its frame can already be behind its final handshake
      // message.
      c->handshaking = false;
    }
    for (;;) {
      const int room = static_cast<int>(sizeof c->in) - c->have;
      int n;
      if (c->ssl != nullptr) {
        n = SSL_read(c->ssl, c->in + c->have, room);
        if (n <= 0) {
          const int e = SSL_get_error(c->ssl, n);
          ERR_clear_error();
          return e == SSL_ERROR_WANT_READ;
        }
      } else {
        n = static_cast<int>(::recv(c->fd, c->in + c->have, static_cast<std::size_t>(room), 0));
        // An empty socket ends the call but keeps the connection; other errors, such as the reset
        // with which raw_client closes, end it.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) return false;
      }
      c->have += n;
      // The length field lies inside the 32-byte header, so nothing can be decided before all of
      // that is in. Going round again either reads more or leaves through the no-data returns
      // above.
      if (c->have < 32) continue;
      if (get32(c->in) != 0x9EBAACE9u) return false;
      const std::uint32_t len = get32(c->in + 24);
      if (len == 0 || len + 64 > sizeof c->in) return false;
      if (c->have < static_cast<int>(len + 64)) continue;
      unsigned char hex[32];
      md5_hex(c->in + 32, len, hex);
      // The trailer follows the body, at 32 + len. A mismatch drops the connection without an
      // answer, which the client counts as a failed request.
      if (std::memcmp(hex, c->in + 32 + len, 32) != 0) return false;
      make_frame(c->out, c->in + 32, len, get32(c->in + 16), ++seq);
      const int total = static_cast<int>(len + 64);
      c->out_len = total;
      const int w = c->ssl != nullptr
                        ? SSL_write(c->ssl, c->out, total)
                        : static_cast<int>(
                              ::send(c->fd, c->out, static_cast<std::size_t>(total), MSG_NOSIGNAL));
      if (w != total) return false;  // a 128-byte reply always goes out at once here
      std::memmove(c->in, c->in + total, static_cast<std::size_t>(c->have - total));
      c->have -= total;
      (void)ep;
    }
  }

  void run() {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    // Level-triggered, so a listener with connections still queued is reported again.
    // EPOLLEXCLUSIVE keeps one arriving connection from waking all the threads that watch the
    // listener.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
    epoll_event stop{};
    stop.events = EPOLLIN;
    // The pointer in each event tells what it belongs to: null is the listener, the address of
    // stop_fd_ is the stop pipe, and anything else is a conn.
    stop.data.ptr = &stop_fd_;
    epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd_, &stop);
    std::uint32_t seq = 0;
    epoll_event events[256];
    while (!stopping_) {
      const int n = epoll_wait(ep, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == &stop_fd_) continue;
        if (events[i].data.ptr == nullptr) {
          // At most 64 connections are taken per wakeup, so a long queue cannot keep this thread
          // from the connections it already has. What is left over makes epoll_wait return again.
          for (int k = 0; k < 64; ++k) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            const int one = 1;
            // Sends a small reply at once; with Nagle's algorithm it could be held back until
            // earlier data is acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto *c = new conn;
            c->fd = fd;
            if (tls_ != nullptr) {
              c->ssl = SSL_new(tls_);
              SSL_set_fd(c->ssl, fd);
              c->handshaking = true;
            }
            epoll_event cev{};
            cev.events = EPOLLIN;
            cev.data.ptr = c;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
            // The first bytes may have come in along with the connection, so they are tried now
            // instead of after another epoll_wait. The descriptor is registered already, as drop
            // expects.
            if (!readable(ep, c, seq)) drop(ep, c);
          }
          continue;
        }
        auto *c = static_cast<conn *>(events[i].data.ptr);
        // Freeing the connection in the middle of the batch leaves no stale pointer behind: epoll
        // reports a descriptor at most once per call, so no later entry of events refers to this
        // conn.
        if (!readable(ep, c, seq)) drop(ep, c);
      }
    }
    ::close(ep);
  }

  SSL_CTX *tls_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int stop_fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// ---- The raw client -----------------------------------------------------------------
// Threads with an epoll set each and a number of request slots; a slot
// connects, (resumes its TLS 1.2 session,) sends one frame, reads the reply,
// closes with a reset (no TIME_WAIT piling up), and starts again.

class raw_client {
 public:
  raw_client(unsigned port, SSL_CTX *tls, int threads, int slots_per_thread)
      : port_(port), tls_(tls) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, slots_per_thread] { run(slots_per_thread); });
    }
  }
  ~raw_client() {
    // The client has no stop pipe. Its threads notice the flag when epoll_wait returns, which its
    // timeout puts at 100 ms at the latest.
    stopping_ = true;
    for (auto &t : threads_) t.join();
  }
  std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  std::uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  enum class phase { connecting, handshaking, receiving };
  // One request in flight. fd, ssl and have start afresh for each request, while session outlives
  // them and carries the TLS state from one connection to the next.
  struct slot {
    int fd = -1;
    SSL *ssl = nullptr;
    SSL_SESSION *session = nullptr;
    phase ph = phase::connecting;
    int have = 0;
    unsigned char in[frame_size];
  };

  // Only begins the connect, which on a non-blocking socket normally completes later. EPOLLOUT
  // reports its end, good or bad, and step then asks the socket which it was.
  void start(int ep, slot &s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    s.have = 0;
    s.ph = phase::connecting;
    ::connect(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &s;
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  }

  void finish(int ep, slot &s, bool ok) {
    (ok ? done_ : failed_).fetch_add(1, std::memory_order_relaxed);
    epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
    if (s.ssl != nullptr) {
      if (ok) {
        // Taken once per slot, after its first good request, and offered in all its later
        // handshakes. SSL_get1_session adds a reference, so the session survives the SSL_free
        // below; run releases it at the end.
        if (s.session == nullptr) s.session = SSL_get1_session(s.ssl);
        // Without a close alert sent first, SSL_free would mark the session as not resumable and
        // the next handshake would be a full one.
        SSL_shutdown(s.ssl);
      }
      SSL_free(s.ssl);
      s.ssl = nullptr;
    }
    // Lingering for zero seconds turns close into a reset, so it must be set before the close.
    linger l{1, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(s.fd);
    // The slot starts its next request right away, which keeps the number of connections in flight
    // constant; a faster server therefore simply gets more requests.
    if (!stopping_) start(ep, s);
  }

  // Replaces the event mask instead of adding to it. A connected socket is nearly always writable,
  // so a level-triggered EPOLLOUT left in place would wake the thread without end while it waits
  // for the reply.
  void watch(int ep, slot &s, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &s;
    epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
  }

  bool send_request(slot &s) {
    static unsigned char frame[frame_size];
    // The same frame serves all slots of all threads. call_once lets one thread build it while the
    // others wait, and after that it is only read.
    static std::once_flag made;
    std::call_once(made, [] {
      unsigned char body[body_size];
      std::memset(body, 'b', sizeof body);
      make_frame(frame, body, body_size, 7, 1);
    });
    const int w = s.ssl != nullptr
                      ? SSL_write(s.ssl, frame, frame_size)
                      : static_cast<int>(::send(s.fd, frame, frame_size, MSG_NOSIGNAL));
    return w == frame_size;
  }

  // Moves a slot on as far as it can go without blocking. Each path either leaves the slot waiting
  // for an event that will bring it back here or ends the request through finish, which may
  // already have started the next one in the same slot; hence the return right after each finish.
  void step(int ep, slot &s) {
    if (s.ph == phase::connecting) {
      int err = 0;
      socklen_t n = sizeof err;
      // EPOLLOUT fires for a failed connect too; SO_ERROR holds its outcome, and zero means
      // connected.
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &n);
      if (err != 0) return finish(ep, s, false);
      if (tls_ != nullptr) {
        s.ssl = SSL_new(tls_);
        SSL_set_fd(s.ssl, s.fd);
        // Before the slot's first success there is no session, so that handshake is a full one.
        if (s.session != nullptr) SSL_set_session(s.ssl, s.session);
        s.ph = phase::handshaking;
      } else {
        if (!send_request(s)) return finish(ep, s, false);
        s.ph = phase::receiving;
        return watch(ep, s, EPOLLIN);
      }
    }
    // Entered directly after the connect as well as on later events. SSL_connect picks up where it
    // stopped, and the mask is set to the direction it asked for.
    if (s.ph == phase::handshaking) {
      const int r = SSL_connect(s.ssl);
      if (r != 1) {
        const int e = SSL_get_error(s.ssl, r);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ) return watch(ep, s, EPOLLIN);
        if (e == SSL_ERROR_WANT_WRITE) return watch(ep, s, EPOLLOUT);
        return finish(ep, s, false);
      }
      if (!send_request(s)) return finish(ep, s, false);
      s.ph = phase::receiving;
      return watch(ep, s, EPOLLIN);
    }
    for (;;) {
      int n;
      if (s.ssl != nullptr) {
        n = SSL_read(s.ssl, s.in + s.have, frame_size - s.have);
        if (n <= 0) {
          const int e = SSL_get_error(s.ssl, n);
          ERR_clear_error();
          if (e == SSL_ERROR_WANT_READ) return;
          return finish(ep, s, false);
        }
      } else {
        n = static_cast<int>(
            ::recv(s.fd, s.in + s.have, static_cast<std::size_t>(frame_size - s.have), 0));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return finish(ep, s, false);
      }
      s.have += n;
      if (s.have == frame_size) {
        // Offset 32 is the first body byte, which an echo must return as the 'b' that was sent.
        // The reply's MD5 is not recomputed here.
        return finish(ep, s, get32(s.in) == 0x9EBAACE9u && s.in[32] == 'b');
      }
    }
  }

  void run(int slots) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    // Sized once and never grown, because the epoll set holds the addresses of its elements.
    std::vector<slot> all(static_cast<std::size_t>(slots));
    for (slot &s : all) start(ep, s);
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

  unsigned port_;
  SSL_CTX *tls_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> done_{0}, failed_{0};
  std::vector<std::thread> threads_;
};

// ---- The library's server ----------------------------------------------------------

int echo(const ssl_server_request *rq, ssl_msg *reply, void *) {
  std::memcpy(reply->buf, rq->body, static_cast<std::size_t>(rq->len));
  reply->len = rq->len;
  return 0;
}

struct library_server {
  hssl_server s = ssl_server_new();
  // Handler, limits and certificate are set before listening starts. Port 0 leaves the choice to
  // the system, so port() is of use only once the constructor is through. What user points to must
  // outlive this object, as requests can reach the handler until the server is freed.
  library_server(const std::string *cert, const std::string *key, int threads,
                 ssl_server_handler h = echo, void *user = nullptr) {
    ssl_server_set_handler(s, h, user);
    ssl_server_set_limits(s, 15000, 0, 0);
    if (cert != nullptr && ssl_server_set_tls(s, cert->c_str(), key->c_str(), nullptr) != 0) {
      std::fprintf(stderr, "ssl_server_set_tls failed\n");
      std::exit(1);
    }
    if (ssl_server_listen(s, "127.0.0.1", 0, threads) != 0) {
      std::fprintf(stderr, "ssl_server_listen failed\n");
      std::exit(1);
    }
  }
  ~library_server() { ssl_server_free(s); }
  unsigned port() const { return ssl_server_port(s); }
};

// ---- Throughput ---------------------------------------------------------------------
// The client runs in a child process made before the server starts (so
// that no server thread is copied into it, holding a lock): the server's
// process then counts only the server's CPU time.

constexpr int client_threads = 6;
// With 6 threads this makes 96 connections at a time, and in the TLS cases as many full handshakes
// before the slots have sessions to resume. The warm-up gives these time to pass before counting
// starts.
constexpr int slots_per_thread = 16;
constexpr auto warm_up = std::chrono::milliseconds(300);
constexpr auto window = std::chrono::milliseconds(1500);
constexpr int rounds = 5;

SSL_CTX *client_ctx(int version);

struct sample {
  double per_second;
  double cpu_us;  // the server's CPU time per request
  std::uint64_t failed;
};

// Two pipes tie the processes together. The child waits on to_ for a port, then sends its counters
// over from_ twice, at the start and the end of the window, so the parent needs no timer of its
// own. One object serves one measurement.
class client_process {
 public:
  explicit client_process(bool tls) {
    if (::pipe(to_) != 0 || ::pipe(from_) != 0) std::exit(1);
    std::fflush(stdout);
    pid_ = fork();
    // run never returns, so the child does not get into the parent's code below.
    if (pid_ == 0) run(tls);
    ::close(to_[0]);
    ::close(from_[1]);
  }
  ~client_process() {
    ::close(to_[1]);
    ::close(from_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // Starts the client on port; returns the server's requests per second
  // and CPU time per request over the window.
  sample measure(unsigned port) {
    [[maybe_unused]] ssize_t w = ::write(to_[1], &port, sizeof port);
    std::uint64_t a[2] = {}, b[2] = {};
    // Blocks through the child's warm-up. The first pair of counters is subtracted below, which
    // keeps the warm-up out of the rate.
    read_all(a, sizeof a);  // the window begins
    const auto t0 = clock_type::now();
    const double cpu0 = cpu_seconds();
    read_all(b, sizeof b);  // and ends
    const double cpu1 = cpu_seconds();
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double n = static_cast<double>(b[0] - a[0]);
    // With 150,000 requests in 1.5 s and 3.0 s of CPU time this gives 100,000 per second and 20 us
    // each. The failure count is not a difference: it goes back to the client's start, warm-up
    // included.
    return {n / seconds, n > 0 ? (cpu1 - cpu0) * 1e6 / n : 0, b[1]};
  }

 private:
  static double cpu_seconds() {
    rusage u{};
    // Sums user and system time over all threads of this process, so four busy threads can add up
    // to more than the time on the clock. The client, being another process, is not in it.
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  void read_all(void *p, std::size_t n) {
    auto *c = static_cast<char *>(p);
    while (n > 0) {
      const ssize_t r = ::read(from_[0], c, n);
      // End of file here means the child died before sending its counters; there is nothing to
      // measure then, and the whole run stops.
      if (r <= 0) std::exit(1);
      c += r;
      n -= static_cast<std::size_t>(r);
    }
  }
  [[noreturn]] void run(bool tls) {
    ::close(to_[1]);
    ::close(from_[0]);
    unsigned port = 0;
    // Blocks until measure sends the port, which is what allows the fork to come before the server
    // exists. If the parent goes away first, the read ends short and the child exits.
    if (::read(to_[0], &port, sizeof port) != sizeof port) _exit(1);
    SSL_CTX *ctx = tls ? client_ctx(TLS1_2_VERSION) : nullptr;
    {
      raw_client c(port, ctx, client_threads, slots_per_thread);
      std::this_thread::sleep_for(warm_up);
      const std::uint64_t a[2] = {c.done(), c.failed()};
      [[maybe_unused]] ssize_t w = ::write(from_[1], a, sizeof a);
      std::this_thread::sleep_for(window);
      const std::uint64_t b[2] = {c.done(), c.failed()};
      w = ::write(from_[1], b, sizeof b);
    }
    // _exit skips the exit handlers and buffered output copied from the parent, which are the
    // parent's to run and write.
    _exit(0);
  }

  pid_t pid_ = -1;
  int to_[2] = {-1, -1}, from_[2] = {-1, -1};
};

// Takes a copy, so the caller's order is kept. For the 5 rounds it returns index 2, the third
// smallest; the vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct pki_files {
  quillsec::test::temp_dir dir;
  // Members are initialised in order of declaration, so dir exists before the two paths are made
  // from it, and both paths before the constructor's body uses them.
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  pki_files() {
    const auto r = quillsec::test::run_command(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-keyout", key, "-out", cert, "-subj", "/CN=bench"});
    if (r.exit_code != 0) {
      std::fprintf(stderr, "openssl req failed: %s\n", r.err.c_str());
      std::exit(1);
    }
  }
};

SSL_CTX *raw_server_ctx(const pki_files &pki) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  static const unsigned char id[] = "raw bench";
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate_file(ctx, pki.cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, pki.key.c_str(), SSL_FILETYPE_PEM);
  // OpenSSL resumes a session only under the id context it was made with, so this must stay the
  // same for as long as clients hold sessions. The length leaves out the terminating NUL.
  SSL_CTX_set_session_id_context(ctx, id, sizeof id - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  return ctx;
}

SSL_CTX *client_ctx(int version) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  // Equal bounds pin the version. The raw server sets only a minimum, so it is this end that holds
  // the TLS cases to TLS 1.2.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  return ctx;
}

void throughput(const pki_files &pki) {
  // QS_BENCH_CASES=tls (or plain) runs only those cases, for a closer look.
  const char *only = std::getenv("QS_BENCH_CASES");
  // QS_BENCH_SERVER=raw (or library) runs only that server, for a profile.
  const char *server = std::getenv("QS_BENCH_SERVER");
  const bool run_raw = server == nullptr || std::string(server) == "raw";
  const bool run_lib = server == nullptr || std::string(server) == "library";
  SSL_CTX *raw_tls = raw_server_ctx(pki);
  std::printf("\n%-24s %7s %11s %11s %6s %11s %11s %6s\n", "case", "threads", "raw req/s",
              "lib req/s", "ratio", "raw us/req", "lib us/req", "ratio");
  for (const bool tls : {false, true}) {
    if (only != nullptr && std::string(only) != (tls ? "tls" : "plain")) continue;
    for (const int threads : {1, 4}) {
      std::vector<double> raw_rate, lib_rate, raw_cpu, lib_cpu;
      std::uint64_t failures = 0;
      for (int round = 0; round < rounds; ++round) {
        if (run_raw) {
          // Declared before the server on purpose: the fork happens while no server thread runs,
          // and as destruction goes in reverse, the server is stopped first and the client reaped
          // after it. The library's turn below keeps the same order.
          client_process client(tls);
          raw_server r(tls ? raw_tls : nullptr, threads);
          const sample x = client.measure(r.port());
          raw_rate.push_back(x.per_second);
          raw_cpu.push_back(x.cpu_us);
          failures += x.failed;
        }
        if (run_lib) {
          client_process client(tls);
          library_server l(tls ? &pki.cert : nullptr, tls ? &pki.key : nullptr, threads);
          const sample x = client.measure(l.port());
          lib_rate.push_back(x.per_second);
          lib_cpu.push_back(x.cpu_us);
          failures += x.failed;
        }
      }
      // A server that was left out gets a single 1, so that median has an element to return. Its
      // columns then show 1, and the ratios become the other server's figure or its inverse.
      if (!run_raw) raw_rate = raw_cpu = {1};
      if (!run_lib) lib_rate = lib_cpu = {1};
      const double raw = median(raw_rate), lib = median(lib_rate);
      const double rc = median(raw_cpu), lc = median(lib_cpu);
      // The two ratios read in opposite directions: above 1 in requests per second favours the
      // library, while in CPU time per request it is below 1 that does.
      std::printf("%-24s %7d %11.0f %11.0f %6.2f %11.1f %11.1f %6.2f%s\n",
                  tls ? "TLS 1.2 resumed, 64 B" : "plain, 64 B", threads, raw, lib, lib / raw, rc,
                  lc, lc / rc, failures != 0 ? "  (some requests failed)" : "");
      std::fflush(stdout);
    }
  }
  SSL_CTX_free(raw_tls);
}

// ---- Memory of waiting connections ----------------------------------------------------

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "VmRSS:    5120 kB". Skipping the 6 characters of the label leaves
    // strtol to pass over the blanks and stop before the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void raise_descriptor_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  // A process may raise its soft limit up to the hard one without privileges. With 10,000
  // connections, both the server's process and the client's need that many descriptors, and forked
  // children inherit the setting.
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

struct waiting_handler {
  std::mutex m;
  std::vector<unsigned long long> tokens;
  static int call(const ssl_server_request *rq, ssl_msg *, void *self) {
    auto *w = static_cast<waiting_handler *>(self);
    // The server's thread adds tokens while the benchmark's own thread looks at them, so both
    // sides take m.
    std::lock_guard lock(w->m);
    w->tokens.push_back(rq->token);
    return 1;
  }
};

// The child: n connections, one request each, then every reply read.
[[noreturn]] void waiting_clients(unsigned port, bool tls, int n) {
  raise_descriptor_limit();
  SSL_CTX *ctx = tls ? client_ctx(TLS1_2_VERSION) : nullptr;
  unsigned char frame[frame_size];
  unsigned char body[body_size];
  std::memset(body, 'w', sizeof body);
  make_frame(frame, body, body_size, 3, 1);
  struct c {
    int fd;
    SSL *ssl;
  };
  std::vector<c> all;
  // Connects and sends one by one with blocking sockets, and reads nothing until all n requests
  // are out; that is what makes them wait at the same time. The exit code tells the parent where
  // it stopped: 2 for connecting, 3 for the handshake, 4 for sending, 5 for a missing or wrong
  // reply.
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(2);
    SSL *ssl = nullptr;
    if (tls) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) _exit(3);
      if (SSL_write(ssl, frame, frame_size) != frame_size) _exit(4);
    } else if (::send(fd, frame, frame_size, MSG_NOSIGNAL) != frame_size) {
      _exit(4);
    }
    all.push_back({fd, ssl});
  }
  int good = 0;
  for (c &x : all) {
    unsigned char in[frame_size];
    int have = 0;
    while (have < frame_size) {
      const int r = x.ssl != nullptr
                        ? SSL_read(x.ssl, in + have, frame_size - have)
                        : static_cast<int>(::recv(x.fd, in + have,
                                                  static_cast<std::size_t>(frame_size - have), 0));
      if (r <= 0) break;
      have += r;
    }
    good += have == frame_size && in[32] == 'w';
  }
  _exit(good == n ? 0 : 5);
}

void waiting_memory_case(const pki_files &pki, bool tls);

void waiting_memory(const pki_files &pki) {
  raise_descriptor_limit();
  std::printf("\n%-40s %10s %12s %10s\n", "10,000 connections waiting", "clients", "KiB each",
              "limit");
  // Each case in a process of its own, whose heap no earlier case has
  // grown (freed memory that is reused would hide what the case costs).
  for (const bool tls : {false, true}) {
    // Text still in the buffer would be copied by fork and printed a second time by the child's
    // own fflush.
    std::fflush(stdout);
    const pid_t one = fork();
    if (one == 0) {
      waiting_memory_case(pki, tls);
      std::fflush(stdout);
      // _exit leaves the parent's objects alone, among them pki, whose files the next case still
      // needs; as it writes out no buffers, the flush has to come before it.
      _exit(0);
    }
    int status = 0;
    waitpid(one, &status, 0);
  }
}

void waiting_memory_case(const pki_files &pki, bool tls) {
  constexpr int n = 10000;
  {
    // Declared before the server and so destroyed after it, since the server's thread holds a
    // pointer to it.
    waiting_handler w;
    library_server l(tls ? &pki.cert : nullptr, tls ? &pki.key : nullptr, 1, &waiting_handler::call,
                     &w);
    // One request answered first, so that the thread's buffers exist.
    {
      std::fflush(stdout);
      const pid_t warm = fork();
      if (warm == 0) waiting_clients(l.port(), tls, 1);
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard lock(w.m);
        if (!w.tokens.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      {
        std::lock_guard lock(w.m);
        unsigned char b[body_size];
        std::memset(b, 'w', sizeof b);
        ssl_msg reply{3, b, body_size, 0};
        for (unsigned long long t : w.tokens) ssl_server_reply(l.s, t, &reply);
        w.tokens.clear();
      }
      int status = 0;
      waitpid(warm, &status, 0);
    }
    // Taken after the warm-up request, so what the server sets up once is in both readings and
    // drops out of the difference.
    const long before = resident_kib();
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) waiting_clients(l.port(), tls, n);
    const auto deadline = clock_type::now() + std::chrono::seconds(300);
    for (;;) {
      {
        std::lock_guard lock(w.m);
        // All n tokens here mean that all n requests have reached the handler and none has been
        // answered, which is the state to be measured.
        if (static_cast<int>(w.tokens.size()) >= n) break;
      }
      if (clock_type::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const long during = resident_kib();
    std::vector<unsigned long long> tokens;
    {
      std::lock_guard lock(w.m);
      // The tokens are moved out under the lock and answered after it is released, so a handler
      // call is not held up by 10,000 replies.
      tokens.swap(w.tokens);
    }
    unsigned char b[body_size];
    std::memset(b, 'w', sizeof b);
    ssl_msg reply{3, b, body_size, 0};
    for (unsigned long long t : tokens) ssl_server_reply(l.s, t, &reply);
    int status = 0;
    waitpid(child, &status, 0);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A growth of 160,000 KiB over 10,000 connections prints as 16.0. The last column is text for
    // the reader; the code does not compare the result with it.
    std::printf("%-40s %10s %12.1f %10s\n",
                tls ? "TLS 1.2, each in a deferred reply" : "plain, each in a deferred reply",
                ok ? "all ok" : "FAILED", static_cast<double>(during - before) / n,
                tls ? "64" : "16");
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  // The raw sends pass MSG_NOSIGNAL, but OpenSSL writes to its sockets without it, and a peer that
  // has closed would otherwise end the process. The forked children inherit the setting.
  signal(SIGPIPE, SIG_IGN);
  ssl_init();
  ssl_set_log_callback([](const char *, void *) {}, nullptr);
  pki_files pki;
  std::printf("server_bench: nproc %u\n", std::thread::hardware_concurrency());
  // Runs ahead of the throughput rounds, so the processes forked for it do not start with a heap
  // those rounds have grown. Choosing cases through the variable leaves the memory part out.
  if (std::getenv("QS_BENCH_CASES") == nullptr) waiting_memory(pki);
  throughput(pki);
  ssl_set_log_callback(nullptr, nullptr);
  ssl_uninit();
  return 0;
}
