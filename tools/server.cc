#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "frame_view.h"

namespace quillsec::tool {

namespace {

using clock_type = std::chrono::steady_clock;

// Write end of the wake pipe of the server that signals stop; the handler
// only writes one byte to it, which is async-signal-safe.
std::atomic<int> signal_wake_fd{-1};

extern "C" void on_stop_signal(int) {
  int saved = errno;
  int fd = signal_wake_fd.load();
  if (fd >= 0) {
    char c = 's';
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
  }
  errno = saved;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

int remaining_ms(clock_type::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for `events` or the deadline passes. Returns false
// on time-out or error.
bool wait_fd(int fd, short events, clock_type::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads and writes of a session of the server's own TLS context, with the
// library's conventions: bytes moved, 0 when nothing can be moved now, -1 on
// a close or an error.
int own_io_result(SSL *s, int n) {
  if (n > 0) return n;
  const int e = SSL_get_error(s, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
  if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return 0;
  }
  return -1;
}

int own_recv(SSL *s, unsigned char *buf, int len) {
  ERR_clear_error();
  return own_io_result(s, SSL_read(s, buf, len));
}

int own_send(SSL *s, const unsigned char *data, int len) {
  ERR_clear_error();
  return own_io_result(s, SSL_write(s, data, len));
}

// OpenSSL's reason for the last failure, in words.
std::string openssl_reason() {
  const unsigned long e = ERR_peek_last_error();
  const char *reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "no reason given";
}

// Why a handshake of the own context failed, in words.
std::string handshake_failure(SSL *s) {
  const long verify = SSL_get_verify_result(s);
  if (verify != X509_V_OK) {
    return std::string("client certificate verify failed: ") +
           X509_verify_cert_error_string(verify);
  }
  const unsigned long e = ERR_peek_last_error();
  const char *reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "the connection ended";
}

// One connection's byte stream, plain or TLS. TLS reads always offer a large
// buffer, so a whole record is taken out of the session at once and poll()
// on the socket never misses data waiting inside the session.
class channel {
 public:
  channel(int fd, hssl_socket tls, SSL *own, int timeout_ms)
      : fd_(fd), tls_(tls), own_(own), timeout_ms_(timeout_ms) {}

  enum result { got_data, closed, timed_out, failed };

  result read_some(bytes &into) {
    unsigned char chunk[65536];
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
      if (!wait_fd(fd_, POLLIN, deadline)) return timed_out;
      if (tls_ || own_) {
        int n = tls_ ? ssl_recv(tls_, chunk, static_cast<int>(sizeof chunk))
                     : own_recv(own_, chunk, static_cast<int>(sizeof chunk));
        if (n > 0) {
          into.insert(into.end(), chunk, chunk + n);
          return got_data;
        }
        if (n < 0) return closed;  // close-notify, a plain close or an error
        if (remaining_ms(deadline) == 0) return timed_out;
        continue;  // nothing yet (a partial record, or interrupted)
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        into.insert(into.end(), chunk, chunk + n);
        return got_data;
      }
      // The library's client resets its connections when it is done, so a
      // reset is an end like any other.
      if (n == 0 || errno == ECONNRESET) return closed;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        if (remaining_ms(deadline) == 0) return timed_out;
        continue;
      }
      error_ = errno;
      return failed;
    }
  }

  bool write_all(const unsigned char *data, std::size_t len) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms_);
    std::size_t sent = 0;
    while (sent < len) {
      if (tls_ || own_) {
        int n = tls_ ? ssl_send(tls_, data + sent, static_cast<int>(len - sent))
                     : own_send(own_, data + sent, static_cast<int>(len - sent));
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0) return false;
      } else {
        ssize_t n = ::send(fd_, data + sent, len - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          error_ = errno;
          return false;
        }
      }
      if (!wait_fd(fd_, POLLOUT, deadline)) return false;
    }
    return true;
  }

  int error() const { return error_; }

 private:
  int fd_;
  hssl_socket tls_;
  SSL *own_;
  int timeout_ms_;
  int error_ = 0;
};

std::string format_endpoint(const sockaddr_storage &ss) {
  char text[INET6_ADDRSTRLEN] = "?";
  unsigned int port = 0;
  if (ss.ss_family == AF_INET6) {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
    // Appended piecewise: GCC 12 at -O3 warns falsely on "[" + std::string.
    std::string endpoint = "[";
    endpoint += text;
    endpoint += "]:";
    endpoint += std::to_string(port);
    return endpoint;
  }
  const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  port = ntohs(a->sin_port);
  return std::string(text) + ":" + std::to_string(port);
}

void set_io_timeouts(int fd, int timeout_ms) {
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

void server::make_own_ctx() {
  own_ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!own_ctx_) fail(exit_software, "cannot create a TLS server context");
  SSL_CTX *c = own_ctx_.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  const std::string what =
      "cannot use the certificate " + config_.cert_file + " with the key " + config_.privkey_file;
  if (SSL_CTX_use_certificate_chain_file(c, config_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(c, config_.privkey_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail(exit_data, what + ": " + openssl_reason());
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    fail(exit_data, what + ": the key does not belong to the certificate");
  }
  // Clients must show a certificate that this CA issued; the CA's names are
  // sent as the acceptable issuers.
  STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(config_.client_ca.c_str());
  if (names == nullptr ||
      SSL_CTX_load_verify_locations(c, config_.client_ca.c_str(), nullptr) != 1) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    fail(exit_data, "cannot read the client CA certificates in " + config_.client_ca + ": " +
                        openssl_reason());
  }
  SSL_CTX_set_client_CA_list(c, names);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Resumption: a session cache for TLS 1.2 and tickets for both versions;
  // a session is resumed only under this server's id.
  static const unsigned char id[] = "quillsec serve";
  SSL_CTX_set_session_id_context(c, id, sizeof id - 1);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_clear_options(c, SSL_OP_NO_TICKET);
  ERR_clear_error();
}

server::server(server_config config, aes_key key)
    : config_(std::move(config)), key_(std::move(key)) {
  if (config_.reply == reply_encoding::aes && key_.empty()) {
    fail(exit_usage, "AES replies need a key: --key-file FILE, --key-env NAME or $QUILLSEC_KEY");
  }
  if (config_.fixed_body)
    check_body_size(static_cast<std::int64_t>(config_.fixed_body->size()),
                    config_.reply == reply_encoding::aes ? 1 : 0);
  if (config_.tls && !config_.client_ca.empty()) {
    make_own_ctx();
  } else if (config_.tls) {
    tls_ctx_.reset(ssl_create(1));
    if (!tls_ctx_) fail(exit_software, "cannot create a TLS server context");
    if (ssl_set_cert(tls_ctx_.get(), config_.cert_file.c_str(), 1, config_.privkey_file.c_str(),
                     1) != 0) {
      const std::string why = ssl_last_error_text();
      fail(exit_data, "cannot use the certificate " + config_.cert_file + " with the key " +
                          config_.privkey_file + (why.empty() ? "" : ": " + why));
    }
  }

  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  if (config_.address.find(':') != std::string::npos) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(config_.port));
    if (inet_pton(AF_INET6, config_.address.c_str(), &a->sin6_addr) == 1) {
      ss_len = sizeof(sockaddr_in6);
    }
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(config_.port));
    if (inet_pton(AF_INET, config_.address.c_str(), &a->sin_addr) == 1) {
      ss_len = sizeof(sockaddr_in);
    }
  }
  if (ss_len == 0) {
    fail(exit_usage,
         "listen address '" + config_.address + "' is not a numeric IPv4 or IPv6 address");
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail(exit_software, "pipe: " + errno_text(errno));
  }
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];

  listener_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) fail(exit_software, "socket: " + errno_text(errno));
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener_, reinterpret_cast<sockaddr *>(&ss), ss_len) != 0) {
    fail(exit_failed, "cannot listen on " + format_endpoint(ss) + ": " + errno_text(errno));
  }
  if (::listen(listener_, 128) != 0) fail(exit_failed, "listen: " + errno_text(errno));
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(listener_, reinterpret_cast<sockaddr *>(&bound), &bound_len);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
}

server::~server() {
  stop();
  reap(true);
  int expected = wake_write_;
  signal_wake_fd.compare_exchange_strong(expected, -1);
  if (listener_ >= 0) ::close(listener_);
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

std::string server::endpoint() const {
  if (config_.address.find(':') != std::string::npos) {
    return "[" + config_.address + "]:" + std::to_string(port_);
  }
  return config_.address + ":" + std::to_string(port_);
}

void server::wake(char why) {
  if (wake_write_ < 0) return;
  ssize_t ignored = ::write(wake_write_, &why, 1);
  (void)ignored;
}

void server::stop() {
  stopping_.store(true);
  wake('s');
}

void server::stop_on_signals() {
  signal_wake_fd.store(wake_write_);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void server::report(const std::string &line) {
  if (config_.quiet) return;
  std::lock_guard<std::mutex> lock(report_mutex_);
  std::fprintf(stderr, "quillsec serve: %s\n", line.c_str());
}

// Joins the workers that have finished (or all of them), closing their
// sockets; only the listener thread closes connection sockets, so a socket
// number is never reused while stop() may still shut it down.
void server::reap(bool all) {
  std::vector<connection> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || it->second.done) {
        if (all && !it->second.done) ::shutdown(it->second.fd, SHUT_RDWR);
        finished.push_back(std::move(it->second));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (connection &c : finished) {
    if (c.worker.joinable()) c.worker.join();
    ::close(c.fd);
  }
}

void server::run() {
  while (!stopping_.load()) {
    std::size_t live;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live = connections_.size();
    }
    pollfd fds[2] = {{wake_read_, POLLIN, 0}, {listener_, POLLIN, 0}};
    const nfds_t n = live < static_cast<std::size_t>(config_.max_connections) ? 2 : 1;
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      report("poll: " + errno_text(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      char buf[64];
      ssize_t got;
      while ((got = ::read(wake_read_, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
          if (buf[i] == 's') stopping_.store(true);
        }
      }
      reap(false);
    }
    if (stopping_.load()) break;
    if (n == 2 && (fds[1].revents & POLLIN)) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listener_, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          report("accept: " + errno_text(errno));
          // Out of descriptors and the like: wait a little instead of spinning.
          ::poll(nullptr, 0, 100);
        }
        continue;
      }
      std::string peer = format_endpoint(ss);
      std::lock_guard<std::mutex> lock(mutex_);
      std::uint64_t id = next_id_++;
      connection &c = connections_[id];
      c.fd = fd;
      c.peer = peer;
      try {
        c.worker = std::thread(&server::serve_connection, this, id, fd, peer);
      } catch (const std::system_error &e) {
        report("cannot start a thread for " + peer + ": " + e.what());
        c.done = true;
        wake('d');
      }
    }
  }
  reap(true);
}

void server::serve_connection(std::uint64_t id, int fd, std::string peer) {
  set_io_timeouts(fd, config_.timeout_ms);
  // Replies go out at once: over TLS 1.3 the session tickets and the reply
  // are separate small writes, which Nagle's algorithm would hold back until
  // the client's delayed acknowledgement.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  struct session_closer {
    void operator()(hssl_socket s) const { ssl_close(s); }
  };
  try {
    if (own_ctx_) {
      // The server's own context (client certificates required).
      std::unique_ptr<SSL, own_session_closer> ssl(SSL_new(own_ctx_.get()));
      ERR_clear_error();
      if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        failures_.fetch_add(1);
        if (!stopping_.load()) {
          report(peer + ": TLS handshake failed: " +
                 (ssl ? handshake_failure(ssl.get()) : std::string("out of memory")));
        }
      } else {
        exchange_loop(fd, nullptr, ssl.get(), peer);
      }
    } else if (config_.tls) {
      // The handshake is bounded by the socket time-outs set above, and
      // stop() ends it early by shutting the socket down.
      std::unique_ptr<hssl_socket_st, session_closer> tls(ssl_accept(tls_ctx_.get(), fd));
      if (!tls) {
        failures_.fetch_add(1);
        if (!stopping_.load()) report(peer + ": TLS handshake failed");
      } else {
        exchange_loop(fd, tls.get(), nullptr, peer);
      }
    } else {
      exchange_loop(fd, nullptr, nullptr, peer);
    }
  } catch (const std::exception &e) {
    // Out of memory for one connection's buffers ends that connection only.
    failures_.fetch_add(1);
    report(peer + ": " + e.what() + "; closing");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second.done = true;
  wake('d');
}

void server::exchange_loop(int fd, hssl_socket tls, SSL *own, const std::string &peer) {
  channel ch(fd, tls, own, config_.timeout_ms);
  bytes in;
  auto need = [&](std::size_t n, bool at_boundary) -> bool {
    while (in.size() < n) {
      channel::result r = ch.read_some(in);
      if (r == channel::got_data) continue;
      if (stopping_.load()) return false;
      const bool between_frames = at_boundary && in.empty();
      if (r == channel::closed && between_frames) return false;  // a clean end
      if (r == channel::timed_out && between_frames) {
        report(peer + ": idle for " + std::to_string(config_.timeout_ms) + " ms; closing");
        return false;
      }
      failures_.fetch_add(1);
      if (r == channel::timed_out) {
        report(peer + ": frame incomplete after " + std::to_string(config_.timeout_ms) +
               " ms; closing");
      } else if (r == channel::closed) {
        report(peer + ": connection closed in the middle of a frame (" + std::to_string(in.size()) +
               " of " + std::to_string(n) + " bytes)");
      } else {
        report(peer + ": receive failed: " + errno_text(ch.error()));
      }
      return false;
    }
    return true;
  };

  while (!stopping_.load()) {
    if (!need(frame_header_size, true)) return;
    const frame_header h = read_frame_header(in.data());
    if (h.magic != frame_magic || h.body_len > max_frame_body) {
      failures_.fetch_add(1);
      char text[128];
      std::snprintf(text, sizeof text, "not a frame (magic 0x%08x, body length %u); closing",
                    static_cast<unsigned>(h.magic), static_cast<unsigned>(h.body_len));
      report(peer + ": " + text);
      return;
    }
    const auto frame_len = static_cast<std::size_t>(h.frame_len());
    if (!need(frame_len, false)) return;

    bytes body(std::max<std::size_t>(h.body_len, 1));
    ssl_msg req{0, body.data(), static_cast<int>(body.size()), 0};
    int rc = ssl_parse_packet(in.data(), static_cast<int>(frame_len), key_.c_str(), 0, &req);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(frame_len));
    if (rc != 0) {
      failures_.fetch_add(1);
      report(peer + ": cannot decode the request (ssl_parse_packet: " + std::to_string(rc) + ")" +
             (h.encrypted() && key_.empty() ? ": it is encrypted and no key was given" : "") +
             "; closing");
      return;
    }

    const int mode = config_.reply == reply_encoding::aes     ? 1
                     : config_.reply == reply_encoding::plain ? 0
                     : h.encrypted()                          ? 1
                                                              : 0;
    unsigned char *reply_body = config_.fixed_body ? config_.fixed_body->data() : req.buf;
    const int reply_len =
        config_.fixed_body ? static_cast<int>(config_.fixed_body->size()) : req.len;
    if (encoded_length(reply_len, mode) > max_frame_body) {
      failures_.fetch_add(1);
      report(peer + ": the reply would exceed " + std::to_string(max_frame_body) +
             " body bytes; closing");
      return;
    }
    ssl_msg rsp{config_.reply_cmd.value_or(req.cmd), reply_body, reply_len, config_.reply_tranlen};
    bytes out(static_cast<std::size_t>(encoded_length(reply_len, mode) + frame_overhead));
    int out_len = static_cast<int>(out.size());
    rc = ssl_generate_packet(out.data(), &out_len, key_.c_str(), mode, &rsp);
    if (rc != 0) {
      failures_.fetch_add(1);
      report(peer + ": cannot build the reply (ssl_generate_packet: " + std::to_string(rc) + ")");
      return;
    }
    if (!ch.write_all(out.data(), static_cast<std::size_t>(out_len))) {
      failures_.fetch_add(1);
      if (!stopping_.load()) report(peer + ": sending the reply failed");
      return;
    }
    report(peer + ": cmd " + std::to_string(req.cmd) + ", " + std::to_string(req.len) + " bytes " +
           (h.encrypted() ? "aes" : "plain") + " -> " + std::to_string(reply_len) + " bytes " +
           (mode == 1 ? "aes" : "plain") + (tls || own ? " over TLS" : "") +
           (own && SSL_session_reused(own) ? ", resumed" : ""));
    std::int64_t done = replies_.fetch_add(1) + 1;
    if (config_.max_requests > 0 && done >= config_.max_requests) stop();
  }
}

}  // namespace quillsec::tool
