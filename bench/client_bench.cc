// ssl_tcp_send_msg against a raw client measured in the same run and against
// the same loopback peer. Per request both open a new socket, connect, run an
// optional TLS 1.2 handshake, send one frame, receive one frame and close;
// the raw client does it directly on sockets and OpenSSL. Cases: plain and
// TLS, 64-byte and 64 KiB bodies, 1 and 8 threads. After the runs a table
// gives requests per second, the library's time per request as a ratio of
// the raw client's (from the separate runs, and from paired runs in which
// the two take turns, so that changes in the machine's load cancel out),
// the 8-thread scaling, and the peak heap per call. The system calls of one
// plain request are counted for both clients.
//
// The client handle (ssl_client_send_msg) over TLS, 64 B, 1 and 8 threads:
// with session reuse against ssl_tcp_send_msg and the raw client (both with a
// full handshake per request), verifying a certificate chain with a full
// handshake against a raw client that verifies the same chain, and resuming
// TLS 1.2 and 1.3 sessions against a raw client that resumes them.
//
// The library's log lines go to a callback that drops them: the cost of
// formatting them is measured, the cost of a terminal is not.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "client/test_peer.h"
#include "quillsec.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"

// ---- Heap accounting per thread -------------------------------------------------
// Every allocation of the calling thread, through operator new (the library's
// buffers) and OpenSSL's allocator, is counted, so that the peak a call
// reaches above its start can be read.

namespace {

thread_local std::int64_t heap_now = 0;
thread_local std::int64_t heap_peak = 0;

void *counted_malloc(std::size_t n) {
  void *p = std::malloc(n);
  if (p != nullptr) {
    heap_now += static_cast<std::int64_t>(malloc_usable_size(p));
    heap_peak = std::max(heap_peak, heap_now);
  }
  return p;
}

// Not inlined into operator delete, where GCC would take the free for a
// mismatched release of memory from operator new.
__attribute__((noinline)) void counted_free(void *p) {
  if (p != nullptr) heap_now -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

void *counted_realloc(void *p, std::size_t n) {
  const std::int64_t old = p != nullptr ? static_cast<std::int64_t>(malloc_usable_size(p)) : 0;
  void *q = std::realloc(p, n);
  if (q != nullptr || n == 0) {
    heap_now += (q != nullptr ? static_cast<std::int64_t>(malloc_usable_size(q)) : 0) - old;
    heap_peak = std::max(heap_peak, heap_now);
  }
  return q;
}

void *ossl_malloc(std::size_t n, const char *, int) {
  return counted_malloc(n);
}
void *ossl_realloc(void *p, std::size_t n, const char *, int) {
  return counted_realloc(p, n);
}
void ossl_free(void *p, const char *, int) {
  counted_free(p);
}

}  // namespace

void *operator new(std::size_t n) {
  if (void *p = counted_malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t n) {
  return operator new(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  return counted_malloc(n == 0 ? 1 : n);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
  return counted_malloc(n == 0 ? 1 : n);
}
void operator delete(void *p) noexcept {
  counted_free(p);
}
void operator delete[](void *p) noexcept {
  counted_free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  counted_free(p);
}

// ---- System calls per thread ---------------------------------------------------
// The socket, descriptor and process-id calls of the C library, wrapped: the
// library, the raw client and OpenSSL's socket BIO all reach them through the
// program's own definitions, so every such system call of the calling
// thread is counted.

namespace {
thread_local long system_calls = 0;

template <class F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

#define QS_COUNTED(ret, name, params, args)              \
  extern "C" ret name params {                           \
    static const auto next = real<ret(*) params>(#name); \
    ++system_calls;                                      \
    return next args;                                    \
  }

QS_COUNTED(int, socket, (int d, int t, int p), (d, t, p))
QS_COUNTED(int, connect, (int fd, const sockaddr *a, socklen_t n), (fd, a, n))
QS_COUNTED(int, setsockopt, (int fd, int l, int o, const void *v, socklen_t n), (fd, l, o, v, n))
QS_COUNTED(int, getsockopt, (int fd, int l, int o, void *v, socklen_t *n), (fd, l, o, v, n))
QS_COUNTED(int, poll, (pollfd * f, nfds_t n, int t), (f, n, t))
QS_COUNTED(int, select, (int n, fd_set *r, fd_set *w, fd_set *e, timeval *t), (n, r, w, e, t))
QS_COUNTED(ssize_t, send, (int fd, const void *b, size_t n, int f), (fd, b, n, f))
QS_COUNTED(ssize_t, recv, (int fd, void *b, size_t n, int f), (fd, b, n, f))
QS_COUNTED(ssize_t, read, (int fd, void *b, size_t n), (fd, b, n))
QS_COUNTED(ssize_t, write, (int fd, const void *b, size_t n), (fd, b, n))
QS_COUNTED(int, close, (int fd), (fd))
QS_COUNTED(int, shutdown, (int fd, int how), (fd, how))
QS_COUNTED(pid_t, getpid, (), ())
#undef QS_COUNTED

// The two with variable arguments: one integer or pointer argument at most.
extern "C" int fcntl(int fd, int cmd, ...) {
  static const auto next = real<int (*)(int, int, ...)>("fcntl");
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  ++system_calls;
  return next(fd, cmd, arg);
}
extern "C" int fcntl64(int fd, int cmd, ...) {
  static const auto next = real<int (*)(int, int, ...)>("fcntl64");
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  ++system_calls;
  return next(fd, cmd, arg);
}
extern "C" int ioctl(int fd, unsigned long request, ...) {
  static const auto next = real<int (*)(int, unsigned long, ...)>("ioctl");
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  ++system_calls;
  return next(fd, request, arg);
}

namespace {

using quillsec::test::bytes;

void quiet(const char *, void *) {}

// ---- The peer and the clients ---------------------------------------------------

struct fixture {
  quillsec::test::test_pki pki;
  quillsec::ossl_unique<SSL_CTX> server_ctx;
  quillsec::ossl_unique<SSL_CTX> raw_client_ctx;
  std::map<int, bytes> replies;  // read-only once the peers run
  std::unique_ptr<quillsec::test::test_peer> plain, tls;

  fixture() {
    server_ctx = quillsec::test::peer_server_ctx(pki, TLS1_2_VERSION, TLS1_2_VERSION);
    raw_client_ctx.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(raw_client_ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(raw_client_ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(raw_client_ctx.get(), SSL_VERIFY_NONE, nullptr);
    quillsec::test::peer_options o;
    o.workers = 32;
    o.record = false;
    // The reply to each body size is made once, so that the peer, which
    // shares the machine with the clients, does as little as it can.
    for (const int size : {64, 65536}) {
      replies[size] =
          quillsec::test::make_reply(bytes(static_cast<std::size_t>(size), 'b'), std::nullopt, 0);
    }
    o.behaviour.reply = [this](const quillsec::test::seen_request &r) {
      auto it = replies.find(static_cast<int>(r.plain.size()));
      return it != replies.end() ? it->second
                                 : quillsec::test::make_reply(r.plain, std::nullopt, 0);
    };
    plain = std::make_unique<quillsec::test::test_peer>(o);
    o.tls = server_ctx.get();
    tls = std::make_unique<quillsec::test::test_peer>(o);
  }
  quillsec::test::test_peer &peer(bool use_tls) { return use_tls ? *tls : *plain; }
};

fixture *bench_fixture = nullptr;

// With wait set, each read or write first waits for the socket with poll
// and a TLS want-read or want-write is retried, as on a non-blocking socket.
bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 5000) > 0;
}

bool read_exact(int fd, SSL *ssl, unsigned char *p, std::size_t n, bool wait) {
  while (n > 0) {
    if (wait && !wait_for(fd, POLLIN)) return false;
    const int r = ssl != nullptr ? SSL_read(ssl, p, static_cast<int>(n))
                                 : static_cast<int>(::recv(fd, p, n, 0));
    if (r <= 0) {
      if (wait && ssl != nullptr && SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, SSL *ssl, const unsigned char *p, std::size_t n, bool wait) {
  while (n > 0) {
    if (wait && !wait_for(fd, POLLOUT)) return false;
    const int r = ssl != nullptr ? SSL_write(ssl, p, static_cast<int>(n))
                                 : static_cast<int>(::send(fd, p, n, MSG_NOSIGNAL));
    if (r <= 0) {
      if (wait && ssl != nullptr && SSL_get_error(ssl, r) == SSL_ERROR_WANT_WRITE) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void put32(unsigned char *p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A blocking connect, or (mirror) a non-blocking one with a wait for
// writability and SO_ERROR, back to blocking afterwards.
bool connect_to(int fd, const sockaddr_in &a, bool mirror) {
  const auto *sa = reinterpret_cast<const sockaddr *>(&a);
  if (!mirror) return ::connect(fd, sa, sizeof a) == 0;
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool ok = ::connect(fd, sa, sizeof a) == 0;
  if (!ok && errno == EINPROGRESS && wait_for(fd, POLLOUT)) {
    int err = 0;
    socklen_t n = sizeof err;
    ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0;
  }
  fcntl(fd, F_SETFL, flags);
  return ok;
}

// The raw client's frame exchange on a connected socket (over ssl when not
// null): the request frame (header, body, MD5 hex of the body) out, the
// reply frame in. Returns the reply's body length, or -1.
int raw_exchange(int fd, SSL *ssl, const bytes &body, std::vector<unsigned char> &reply,
                 bool wait) {
  std::vector<unsigned char> frame(body.size() + 64);
  static std::atomic<std::uint32_t> sequence{0};
  const std::uint32_t w[8] = {
      0x9EBAACE9u, 0x01000000u, ++sequence, 0, 1, 0, static_cast<std::uint32_t>(body.size()), 0};
  for (int i = 0; i < 8; ++i) put32(frame.data() + 4 * i, w[i]);
  std::memcpy(frame.data() + 32, body.data(), body.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdn = 0;
  EVP_Digest(body.data(), body.size(), md, &mdn, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  for (unsigned i = 0; i < 16; ++i) {
    frame[32 + body.size() + 2 * i] = static_cast<unsigned char>(hex[md[i] >> 4]);
    frame[33 + body.size() + 2 * i] = static_cast<unsigned char>(hex[md[i] & 15]);
  }
  unsigned char h[32];
  if (!write_all(fd, ssl, frame.data(), frame.size(), wait) || !read_exact(fd, ssl, h, 32, wait)) {
    return -1;
  }
  const std::uint32_t n = (std::uint32_t{h[24]} << 24) | (std::uint32_t{h[25]} << 16) |
                          (std::uint32_t{h[26]} << 8) | h[27];
  if (n > 0x100000u) return -1;
  reply.resize(n + 32u);
  return read_exact(fd, ssl, reply.data(), reply.size(), wait) ? static_cast<int>(n) : -1;
}

// The raw client: the same request, written directly. With mirror it also
// makes the system calls that the library's description asks for (buffer
// sizes and time-outs, a non-blocking connect, a wait before each read and
// write, a non-blocking TLS socket), so that the library's own cost shows.
// Returns the reply's body length, or -1.
int raw_request_impl(bool use_tls, bool mirror, const bytes &body,
                     std::vector<unsigned char> &reply) {
  quillsec::test::test_peer &p = bench_fixture->peer(use_tls);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (mirror) {
    const int size = 0x40000;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  if (mirror) {
    const timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(p.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result = -1;
  SSL *ssl = nullptr;
  if (connect_to(fd, a, mirror)) {
    bool ok = true;
    if (use_tls) {
      ssl = SSL_new(bench_fixture->raw_client_ctx.get());
      ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
      if (mirror) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    }
    if (ok) result = raw_exchange(fd, ssl, body, reply, mirror);
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
  return result;
}

int raw_request(bool use_tls, const bytes &body, std::vector<unsigned char> &reply) {
  return raw_request_impl(use_tls, false, body, reply);
}
int mirror_request(bool use_tls, const bytes &body, std::vector<unsigned char> &reply) {
  return raw_request_impl(use_tls, true, body, reply);
}

int library_request(bool use_tls, const bytes &body, std::vector<unsigned char> &reply) {
  quillsec::test::test_peer &p = bench_fixture->peer(use_tls);
  ssl_msg req{1, const_cast<unsigned char *>(body.data()), static_cast<int>(body.size()), 0};
  ssl_msg rsp{0, reply.data(), static_cast<int>(reply.size()), 0};
  const int r =
      ssl_tcp_send_msg("127.0.0.1", p.port(), &req, &rsp, nullptr, use_tls ? 1 : 0, 0, 5000);
  return r == 0 ? rsp.len : -1;
}

// ---- The client handle and the verifying cases -----------------------------

// A root, an intermediate and a leaf for 127.0.0.1, made with the openssl
// command; the verifying peer sends the leaf and the intermediate.
struct chain_pki {
  quillsec::test::temp_dir dir;
  std::string root = dir.file("root.pem"), chain = dir.file("chain.pem"),
              key = dir.file("leaf.key");
  bool ok = false;

  static bool run(const std::vector<std::string> &argv) {
    return quillsec::test::run_command(argv).exit_code == 0;
  }
  bool write(const std::string &path, const std::string &text) const {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool good = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && good;
  }
  std::string read(const std::string &path) const {
    std::string out;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
  // A key and a certificate named name, signed by the issuer's (or by
  // itself), with the extensions given.
  bool make(const std::string &name, const std::string &subject, const std::string &issuer,
            const std::string &extensions) {
    const std::string k = dir.file(name + ".key"), csr = dir.file(name + ".csr"),
                      crt = dir.file(name + ".pem"), ext = dir.file(name + ".ext");
    if (!write(ext, extensions)) return false;
    if (!run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", k, "-out", csr,
              "-subj", subject}))
      return false;
    std::vector<std::string> sign{"openssl", "x509", "-req",     "-in", csr,           "-out", crt,
                                  "-days",   "30",   "-extfile", ext,   "-set_serial", "1"};
    if (issuer.empty()) {
      sign.insert(sign.end(), {"-signkey", k});
    } else {
      sign.insert(sign.end(),
                  {"-CA", dir.file(issuer + ".pem"), "-CAkey", dir.file(issuer + ".key")});
    }
    return run(sign);
  }
  chain_pki() {
    const std::string ca =
        "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    ok = make("root", "/CN=Bench Root", "", ca) &&
         make("inter", "/CN=Bench Intermediate", "root", ca) &&
         make("leaf", "/CN=device.bench", "inter",
              "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n") &&
         write(chain, read(dir.file("leaf.pem")) + read(dir.file("inter.pem")));
  }
};

struct handle_fixture {
  chain_pki pki;
  quillsec::ossl_unique<SSL_CTX> server_ctx, raw_verify_ctx;
  std::unique_ptr<quillsec::test::test_peer> verify_peer;
  hssl_client reuse = ssl_client_new();   // session reuse, no verification
  hssl_client verify = ssl_client_new();  // the chain and the IP, a full handshake each time

  explicit handle_fixture(const std::map<int, bytes> &replies) {
    if (!pki.ok) std::abort();
    server_ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(server_ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(server_ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(server_ctx.get(), pki.chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(server_ctx.get(), pki.key.c_str(), SSL_FILETYPE_PEM) != 1)
      std::abort();
    raw_verify_ctx.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(raw_verify_ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(raw_verify_ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(raw_verify_ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(raw_verify_ctx.get(), pki.root.c_str(), nullptr) != 1)
      std::abort();
    quillsec::test::peer_options o;
    o.workers = 32;
    o.record = false;
    o.tls = server_ctx.get();
    o.behaviour.reply = [&replies](const quillsec::test::seen_request &r) {
      auto it = replies.find(static_cast<int>(r.plain.size()));
      return it != replies.end() ? it->second
                                 : quillsec::test::make_reply(r.plain, std::nullopt, 0);
    };
    verify_peer = std::make_unique<quillsec::test::test_peer>(o);
    if (ssl_client_set_verify(reuse, 0) != 0 ||
        ssl_client_set_ca(verify, pki.root.c_str(), nullptr) != 0 ||
        ssl_client_set_verify(verify, 2) != 0 || ssl_client_set_session_reuse(verify, 0) != 0)
      std::abort();
  }
  ~handle_fixture() {
    ssl_client_free(reuse);
    ssl_client_free(verify);
  }
};

handle_fixture *handles = nullptr;

int handle_request(hssl_client c, std::uint16_t port, const bytes &body,
                   std::vector<unsigned char> &reply) {
  ssl_msg req{1, const_cast<unsigned char *>(body.data()), static_cast<int>(body.size()), 0};
  ssl_msg rsp{0, reply.data(), static_cast<int>(reply.size()), 0};
  const int r = ssl_client_send_msg(c, "127.0.0.1", port, &req, &rsp, nullptr, 1, 0, 5000);
  return r == 0 ? rsp.len : -1;
}

int handle_reuse_request(bool, const bytes &body, std::vector<unsigned char> &reply) {
  return handle_request(handles->reuse, bench_fixture->tls->port(), body, reply);
}

int handle_verify_request(bool, const bytes &body, std::vector<unsigned char> &reply) {
  return handle_request(handles->verify, handles->verify_peer->port(), body, reply);
}

// A raw TLS request on a new blocking socket to 127.0.0.1:port: prepare(ssl)
// sets the session up before its handshake and check(ssl) looks at it after
// (either false fails the request), then the frame exchange.
template <class Prepare, class Check>
int raw_tls_request(SSL_CTX *ctx, std::uint16_t port, Prepare prepare, Check check,
                    const bytes &body, std::vector<unsigned char> &reply) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result = -1;
  SSL *ssl = nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
    ssl = SSL_new(ctx);
    const bool ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && prepare(ssl) &&
                    SSL_connect(ssl) == 1 && check(ssl);
    if (ok) result = raw_exchange(fd, ssl, body, reply, false);
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
  return result;
}

// The raw client checking the chain and the IP address, as the handle does.
int raw_verify_request(bool, const bytes &body, std::vector<unsigned char> &reply) {
  return raw_tls_request(
      handles->raw_verify_ctx.get(), handles->verify_peer->port(),
      [](SSL *ssl) { return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") == 1; },
      [](SSL *ssl) { return SSL_get_verify_result(ssl) == X509_V_OK; }, body, reply);
}

// ---- Session resumption: the handle against a raw client that resumes -------
// Both resume every request after the first of each thread, TLS 1.2 and 1.3,
// against peers that resume (TLS 1.2 only and TLS 1.3 only), verifying
// nothing. The raw client keeps its thread's newest session in the thread
// (a TLS 1.3 ticket is used once, a TLS 1.2 session until a newer one
// comes) and sets it straight on each new connection: the least a careful
// client does per request.

// The newest session of the calling thread for each version ([0] TLS 1.2,
// [1] TLS 1.3), freed when the thread ends.
struct thread_sessions {
  SSL_SESSION *s[2] = {nullptr, nullptr};
  ~thread_sessions() {
    for (SSL_SESSION *x : s) SSL_SESSION_free(x);
  }
};
thread_local thread_sessions raw_sessions;
std::atomic<long long> raw_resumed[2], raw_full[2];

int keep_session(SSL *ssl, SSL_SESSION *sess) {
  SSL_SESSION *&slot = raw_sessions.s[SSL_version(ssl) == TLS1_3_VERSION ? 1 : 0];
  SSL_SESSION_free(slot);
  slot = sess;
  return 1;
}

struct resume_fixture {
  quillsec::ossl_unique<SSL_CTX> server13, raw[2];
  std::unique_ptr<quillsec::test::test_peer> peer13;
  hssl_client handle[2] = {ssl_client_new(), ssl_client_new()};

  explicit resume_fixture(fixture &f) {
    server13 = quillsec::test::peer_server_ctx(f.pki, TLS1_3_VERSION, TLS1_3_VERSION);
    quillsec::test::peer_options o;
    o.workers = 32;
    o.record = false;
    o.tls = server13.get();
    o.behaviour.reply = [&f](const quillsec::test::seen_request &r) {
      auto it = f.replies.find(static_cast<int>(r.plain.size()));
      return it != f.replies.end() ? it->second
                                   : quillsec::test::make_reply(r.plain, std::nullopt, 0);
    };
    peer13 = std::make_unique<quillsec::test::test_peer>(o);
    for (const int i : {0, 1}) {
      const int v = i == 0 ? TLS1_2_VERSION : TLS1_3_VERSION;
      raw[i].reset(SSL_CTX_new(TLS_client_method()));
      SSL_CTX_set_min_proto_version(raw[i].get(), v);
      SSL_CTX_set_max_proto_version(raw[i].get(), v);
      SSL_CTX_set_verify(raw[i].get(), SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_session_cache_mode(raw[i].get(),
                                     SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(raw[i].get(), keep_session);
      if (handle[i] == nullptr || ssl_client_set_verify(handle[i], 0) != 0 ||
          ssl_client_set_tls_versions(handle[i], v, v) != 0)
        std::abort();
    }
  }
  ~resume_fixture() {
    for (hssl_client c : handle) ssl_client_free(c);
  }
  std::uint16_t port(int i) const { return i == 0 ? bench_fixture->tls->port() : peer13->port(); }
};

resume_fixture *resumes = nullptr;

int raw_resume_request(int i, const bytes &body, std::vector<unsigned char> &reply) {
  return raw_tls_request(
      resumes->raw[i].get(), resumes->port(i),
      [i](SSL *ssl) {
        // A TLS 1.3 ticket is offered once; the connection holds its own
        // reference, and the tickets it receives take the slot.
        SSL_SESSION *&slot = raw_sessions.s[i];
        if (slot != nullptr && SSL_set_session(ssl, slot) != 1) return false;
        if (i == 1) {
          SSL_SESSION_free(slot);
          slot = nullptr;
        }
        return true;
      },
      [i](SSL *ssl) {
        (SSL_session_reused(ssl) == 1 ? raw_resumed[i] : raw_full[i]).fetch_add(1);
        return true;
      },
      body, reply);
}

int raw_resume12(bool, const bytes &body, std::vector<unsigned char> &reply) {
  return raw_resume_request(0, body, reply);
}
int raw_resume13(bool, const bytes &body, std::vector<unsigned char> &reply) {
  return raw_resume_request(1, body, reply);
}
int handle_resume12(bool, const bytes &body, std::vector<unsigned char> &reply) {
  return handle_request(resumes->handle[0], resumes->port(0), body, reply);
}
int handle_resume13(bool, const bytes &body, std::vector<unsigned char> &reply) {
  return handle_request(resumes->handle[1], resumes->port(1), body, reply);
}

using request_fn = int (*)(bool, const bytes &, std::vector<unsigned char> &);

// System calls of the calling thread per request, over a few requests after
// a warm-up.
double calls_per_request(request_fn fn, bool use_tls, int size) {
  const bytes body(static_cast<std::size_t>(size), 'b');
  std::vector<unsigned char> reply(static_cast<std::size_t>(size) + 64);
  for (int i = 0; i < 3; ++i) fn(use_tls, body, reply);
  constexpr int count = 20;
  const long start = system_calls;
  for (int i = 0; i < count; ++i) fn(use_tls, body, reply);
  return static_cast<double>(system_calls - start) / count;
}

void run_requests(benchmark::State &state, request_fn fn, bool use_tls, int size) {
  const bytes body(static_cast<std::size_t>(size), 'b');
  std::vector<unsigned char> reply(static_cast<std::size_t>(size) + 64);
  for (auto _ : state) {
    if (fn(use_tls, body, reply) != size) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A paired run's counter: the time one client spent per request, in µs,
// averaged over the run's threads.
void per_request_us(benchmark::State &state, const char *name,
                    std::chrono::steady_clock::duration spent) {
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters[name] =
      benchmark::Counter(std::chrono::duration<double, std::micro>(spent).count() / n,
                         benchmark::Counter::kAvgThreads);
}

// The library and the raw client in turns, each request timed on its own:
// a change in the machine's load falls on both alike, so the ratio of the
// two sums is steadier than that of two separate runs.
void run_paired(benchmark::State &state, bool use_tls, int size) {
  const bytes body(static_cast<std::size_t>(size), 'b');
  std::vector<unsigned char> reply(static_cast<std::size_t>(size) + 64);
  using clock = std::chrono::steady_clock;
  clock::duration lib{}, raw{}, mirror{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    const int a = library_request(use_tls, body, reply);
    const auto t1 = clock::now();
    const int b = raw_request(use_tls, body, reply);
    const auto t2 = clock::now();
    const int c = mirror_request(use_tls, body, reply);
    lib += t1 - t0;
    raw += t2 - t1;
    mirror += clock::now() - t2;
    if (a != size || b != size || c != size) {
      state.SkipWithError("request failed");
      break;
    }
  }
  per_request_us(state, "lib_us", lib);
  per_request_us(state, "raw_us", raw);
  per_request_us(state, "mirror_us", mirror);
}

// The handle and the raw client resuming in turns (i: 0 TLS 1.2, 1 TLS
// 1.3), each request timed on its own, as run_paired does.
void run_paired_resume(benchmark::State &state, int i) {
  const bytes body(64, 'b');
  std::vector<unsigned char> reply(128);
  using clock = std::chrono::steady_clock;
  clock::duration lib{}, raw{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    const int a = handle_request(resumes->handle[i], resumes->port(i), body, reply);
    const auto t1 = clock::now();
    const int b = raw_resume_request(i, body, reply);
    lib += t1 - t0;
    raw += clock::now() - t1;
    if (a != 64 || b != 64) {
      state.SkipWithError("request failed");
      break;
    }
  }
  per_request_us(state, "lib_us", lib);
  per_request_us(state, "raw_us", raw);
}

// Largest heap growth of the calling thread during one call, over a few
// calls after a warm-up (the library's shared TLS context is made then).
std::int64_t peak_per_call(request_fn fn, bool use_tls, int size) {
  const bytes body(static_cast<std::size_t>(size), 'b');
  std::vector<unsigned char> reply(static_cast<std::size_t>(size) + 64);
  for (int i = 0; i < 3; ++i) fn(use_tls, body, reply);
  std::int64_t worst = 0;
  for (int i = 0; i < 20; ++i) {
    const std::int64_t start = heap_now;
    heap_peak = heap_now;
    fn(use_tls, body, reply);
    worst = std::max(worst, heap_peak - start);
  }
  return worst;
}

// ---- Report -----------------------------------------------------------------------

// Keeps the rate of each case: the median over repetitions when there are
// several, else the one run's.
class collecting_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const std::string key = r.run_name.function_name + "/threads:" + std::to_string(r.threads);
      for (const char *c : {"items_per_second", "lib_us", "raw_us", "mirror_us"}) {
        auto it = r.counters.find(c);
        if (it == r.counters.end()) continue;
        const std::string k = key + "/" + c;
        if (median) {
          medians[k] = it->second.value;
        } else {
          single[k] = it->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double value(const std::string &key, const char *counter) const {
    const std::string k = key + "/" + counter;
    if (auto m = medians.find(k); m != medians.end()) return m->second;
    if (auto s = single.find(k); s != single.end()) return s->second;
    return 0;
  }
  double rate(const std::string &key) const { return value(key, "items_per_second"); }

 private:
  std::map<std::string, double> medians, single;
};

std::string case_name(const char *impl, bool use_tls, int size) {
  return std::string(impl) + "/" + (use_tls ? "tls" : "plain") + "/" +
         (size == 64 ? "64B" : "64KiB");
}

}  // namespace

int main(int argc, char **argv) {
  CRYPTO_set_mem_functions(ossl_malloc, ossl_realloc, ossl_free);
  ssl_init();
  ssl_set_log_callback(quiet, nullptr);
  fixture f;
  bench_fixture = &f;

  const bool tls_cases[] = {false, true};
  const int sizes[] = {64, 65536};
  for (const bool t : tls_cases) {
    for (const int size : sizes) {
      for (const auto &[impl, fn] :
           {std::pair<const char *, request_fn>{"library", library_request},
            {"raw", raw_request}}) {
        benchmark::RegisterBenchmark(case_name(impl, t, size).c_str(), run_requests, fn, t, size)
            ->Threads(1)
            ->Threads(8)
            ->UseRealTime()
            ->MinTime(t ? 1.0 : 0.5);
      }
      benchmark::RegisterBenchmark(case_name("paired", t, size).c_str(), run_paired, t, size)
          ->Threads(1)
          ->Threads(8)
          ->UseRealTime()
          ->MinTime(t ? 1.0 : 0.5);
    }
  }
  handle_fixture hf(f.replies);
  handles = &hf;
  for (const auto &[impl, fn] :
       {std::pair<const char *, request_fn>{"handle_reuse", handle_reuse_request},
        {"handle_verify", handle_verify_request},
        {"raw_verify", raw_verify_request}}) {
    benchmark::RegisterBenchmark(case_name(impl, true, 64).c_str(), run_requests, fn, true, 64)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime()
        ->MinTime(1.0);
  }
  resume_fixture rf(f);
  resumes = &rf;
  for (const auto &[impl, fn] :
       {std::pair<const char *, request_fn>{"handle_resume12", handle_resume12},
        {"raw_resume12", raw_resume12},
        {"handle_resume13", handle_resume13},
        {"raw_resume13", raw_resume13}}) {
    benchmark::RegisterBenchmark(case_name(impl, true, 64).c_str(), run_requests, fn, true, 64)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime()
        ->MinTime(1.0);
  }
  for (const int i : {0, 1}) {
    benchmark::RegisterBenchmark(
        case_name(i == 0 ? "paired_resume12" : "paired_resume13", true, 64).c_str(),
        run_paired_resume, i)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime()
        ->MinTime(1.0);
  }
  // By default three repetitions in random order, so that a change in the
  // machine's load during the run falls on both clients alike; any option
  // given on the command line replaces these.
  std::vector<char *> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=3",
              order = "--benchmark_enable_random_interleaving=true";
  if (argc == 1) {
    args.push_back(reps.data());
    args.push_back(order.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  collecting_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nnproc: %u\n", std::thread::hardware_concurrency());
  std::printf("%-12s %7s %13s %11s %12s %11s %11s %14s %14s\n", "case", "threads", "library req/s",
              "raw req/s", "ratio (runs)", "paired lib", "paired raw", "ratio (paired)",
              "lib peak B");
  for (const bool t : tls_cases) {
    for (const int size : sizes) {
      const std::int64_t lib_peak = peak_per_call(library_request, t, size);
      const std::int64_t raw_peak = peak_per_call(raw_request, t, size);
      for (const int threads : {1, 8}) {
        const std::string suffix = "/threads:" + std::to_string(threads);
        const double lib = reporter.rate(case_name("library", t, size) + suffix);
        const double raw = reporter.rate(case_name("raw", t, size) + suffix);
        const std::string paired = case_name("paired", t, size) + suffix;
        const double lib_us = reporter.value(paired, "lib_us");
        const double raw_us = reporter.value(paired, "raw_us");
        const double mirror_us = reporter.value(paired, "mirror_us");
        std::printf("%-12s %7d %13.0f %11.0f %12.3f %9.1fus %9.1fus %14.3f %15.3f %12lld\n",
                    case_name("", t, size).c_str() + 1, threads, lib, raw,
                    lib > 0 ? raw / lib : 0.0, lib_us, raw_us, raw_us > 0 ? lib_us / raw_us : 0.0,
                    mirror_us > 0 ? lib_us / mirror_us : 0.0, static_cast<long long>(lib_peak));
      }
      const std::string one = "/threads:1", eight = "/threads:8";
      const double l1 = reporter.rate(case_name("library", t, size) + one);
      const double l8 = reporter.rate(case_name("library", t, size) + eight);
      const double r1 = reporter.rate(case_name("raw", t, size) + one);
      const double r8 = reporter.rate(case_name("raw", t, size) + eight);
      std::printf(
          "%-12s raw peak heap per call %lld B; scaling 8/1 threads: library %.2fx, "
          "raw %.2fx\n",
          case_name("", t, size).c_str() + 1, static_cast<long long>(raw_peak),
          l1 > 0 ? l8 / l1 : 0.0, r1 > 0 ? r8 / r1 : 0.0);
    }
  }

  std::printf(
      "\nsystem calls per request (socket, descriptor and process-id calls of the thread)\n");
  for (const bool t : tls_cases) {
    std::printf("%-12s library %.1f, raw %.1f\n", case_name("", t, 64).c_str() + 1,
                calls_per_request(library_request, t, 64), calls_per_request(raw_request, t, 64));
  }

  std::printf("\nclient handle, TLS 64 B (requests/s; time per request as a ratio)\n");
  std::printf("%7s %14s %14s %11s %10s %14s %14s %12s\n", "threads", "handle+reuse", "tcp_send_msg",
              "raw", "reuse/send", "handle verify", "raw verify", "verify ratio");
  for (const int threads : {1, 8}) {
    const std::string suffix = "/threads:" + std::to_string(threads);
    const double hr = reporter.rate(case_name("handle_reuse", true, 64) + suffix);
    const double lib = reporter.rate(case_name("library", true, 64) + suffix);
    const double raw = reporter.rate(case_name("raw", true, 64) + suffix);
    const double hv = reporter.rate(case_name("handle_verify", true, 64) + suffix);
    const double rv = reporter.rate(case_name("raw_verify", true, 64) + suffix);
    std::printf("%7d %14.0f %14.0f %11.0f %10.2f %14.0f %14.0f %12.3f\n", threads, hr, lib, raw,
                lib > 0 ? hr / lib : 0.0, hv, rv, hv > 0 ? rv / hv : 0.0);
  }
  std::printf(
      "\nsession resumption, TLS 64 B, no verification (requests/s; handle's time per request "
      "as a ratio of the raw client's; handshakes of the whole run)\n");
  std::printf("%7s %7s %14s %14s %8s %11s %11s %15s %22s %22s\n", "version", "threads",
              "handle resume", "raw resume", "ratio", "paired lib", "paired raw", "ratio (paired)",
              "handle full/resumed", "raw full/resumed");
  for (const int i : {0, 1}) {
    ssl_client_stats st{};
    ssl_client_get_stats(rf.handle[i], &st);
    const char *version = i == 0 ? "1.2" : "1.3";
    const std::string h = case_name(i == 0 ? "handle_resume12" : "handle_resume13", true, 64);
    const std::string r = case_name(i == 0 ? "raw_resume12" : "raw_resume13", true, 64);
    for (const int threads : {1, 8}) {
      const std::string suffix = "/threads:" + std::to_string(threads);
      const double hr = reporter.rate(h + suffix);
      const double rr = reporter.rate(r + suffix);
      const std::string paired =
          case_name(i == 0 ? "paired_resume12" : "paired_resume13", true, 64) + suffix;
      const double lib_us = reporter.value(paired, "lib_us");
      const double raw_us = reporter.value(paired, "raw_us");
      std::printf(
          "%7s %7d %14.0f %14.0f %8.3f %9.1fus %9.1fus %15.3f %12llu/%-9llu %12lld/%-9lld\n",
          version, threads, hr, rr, hr > 0 ? rr / hr : 0.0, lib_us, raw_us,
          raw_us > 0 ? lib_us / raw_us : 0.0, st.full_handshakes, st.resumed_handshakes,
          raw_full[i].load(), raw_resumed[i].load());
    }
  }
  std::printf(
      "system calls per resumed request: TLS 1.2 handle %.1f, raw %.1f; TLS 1.3 handle "
      "%.1f, raw %.1f\n",
      calls_per_request(handle_resume12, true, 64), calls_per_request(raw_resume12, true, 64),
      calls_per_request(handle_resume13, true, 64), calls_per_request(raw_resume13, true, 64));
  resumes = nullptr;
  handles = nullptr;
  bench_fixture = nullptr;
  ssl_set_log_callback(nullptr, nullptr);
  ssl_uninit();
  return 0;
}
