#include "client/ssl_tcp_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "detail_error.h"
#include "log.h"
#include "protocol/frame.h"
#include "protocol/ssl_tcp_parser.h"
#include "tls/ssl_ctx.h"
#include "tls/ssl_socket.h"

namespace quillsec {
namespace {

constexpr const char *connect_func = "ssl_tcp_client::tcp_connect";
constexpr const char *send_func = "ssl_tcp_client::SendWithTimeOut_SELECT";
constexpr const char *recv_func = "ssl_tcp_client::RecvWithTimeOut_SELECT";
constexpr const char *exchange_func = "ssl_tcp_client::tcp_send_wait";

// Socket buffer sizes of every client connection.
constexpr int socket_buffer_bytes = 0x40000;

std::atomic<buffer_ptr (*)(std::int64_t)> allocator{nullptr};

// The receive buffer and a long reply's frame buffer: only bytes received
// into them are ever read, so they are not cleared.
buffer_ptr allocate(std::int64_t n) noexcept {
  auto *a = allocator.load(std::memory_order_acquire);
  return a != nullptr ? a(n) : new_unfilled_buffer(n);
}

// The client TLS context (TLS 1.2, no certificate, no verification). Nothing
// about a session depends on a fresh context, and making one costs more than
// a handshake, so the first good one is kept for every later call. A context
// that could not be made is not kept: the call that made it fails with it,
// and the next call tries again.
std::atomic<ssl_ctx *> shared_ctx{nullptr};
std::mutex shared_ctx_mutex;

// The shared context's OpenSSL context, or null when it could not be made
// (logged by ssl_ctx::ssl_create); no_record when not even its record could
// be allocated.
SSL_CTX *client_context(bool &no_record) noexcept {
  no_record = false;
  if (ssl_ctx *c = shared_ctx.load(std::memory_order_acquire)) return c->native();
  std::lock_guard lock(shared_ctx_mutex);
  if (ssl_ctx *c = shared_ctx.load(std::memory_order_acquire)) return c->native();
  std::unique_ptr<ssl_ctx> c(new (std::nothrow) ssl_ctx);
  if (c == nullptr) {
    no_record = true;
    return nullptr;
  }
  if (c->ssl_create(0) != 0) return nullptr;
  // Never freed: calls on other threads may hold it until the process ends.
  ssl_ctx *kept = c.release();
  shared_ctx.store(kept, std::memory_order_release);
  return kept->native();
}

}  // namespace

namespace testing {
void set_client_allocator(buffer_ptr (*a)(std::int64_t n)) noexcept {
  allocator.store(a, std::memory_order_release);
}
}  // namespace testing

bool ssl_tcp_client::allocate_rx_buffer() noexcept {
  rx_buf_ = allocate(client_rx_capacity);
  return rx_buf_ != nullptr;
}

void ssl_tcp_client::adopt_socket(platform::socket_t s, int mode) noexcept {
  close();
  use_tls_ = 0;
  mode_ = mode;
  sock_ = s;
}

// ---- Connection -------------------------------------------------------------

bool ssl_tcp_client::open_socket(platform::family f, int timeout_ms, bool last) noexcept {
  sock_ = platform::create_tcp_socket(f);
  if (sock_ == platform::invalid_socket) {
    const int err = platform::last_error();
    if (last) {
      char text[256];
      QS_REASON(cause, "creating the TCP socket failed: %s",
                platform::error_text(err, text, sizeof text));
    }
    set_detail_error(detail_socket_create, 0, err);
    return false;
  }
  platform::set_buffer_sizes(sock_, socket_buffer_bytes, socket_buffer_bytes);
  platform::set_no_delay(sock_, true);
  platform::set_linger(sock_, true, 0);
  platform::set_io_timeouts(sock_, timeout_ms);
  return true;
}

client_result ssl_tcp_client::connect_open_socket(const platform::address *addr, const char *host,
                                                  unsigned int port, const call_timer &t,
                                                  bool last) noexcept {
  if (addr != nullptr && platform::connect_with_timeout(sock_, *addr, t.wait_ms()) == 0) {
    return client_result::ok;
  }
  const int err = platform::last_error();
  if (!last) {
    // Another address of the host is tried next: whether this one mattered
    // is known only if that fails too.
    char tried[64] = "";
    platform::address_text(*addr, tried, sizeof tried);
    QS_LOG_INFO(connect_func,
                "connect server or dev failed. ip:%s port:%d errid:%d, trying the next address "
                "of %s",
                tried, static_cast<int>(port), err, host);
  } else {
    QS_LOG_ERROR(connect_func, "connect server or dev failed. ip:%s port:%d errid:%d", host,
                 static_cast<int>(port), err);
    if (addr == nullptr) {
      QS_REASON(cause, "%s is not a numeric IPv4 or IPv6 address", host);
    } else {
      char text[256];
      QS_REASON(cause, "%s", platform::error_text(err, text, sizeof text));
    }
    set_detail_error(detail_connect, 0, err);
  }
  close_socket();
  const bool timed_out = addr != nullptr && err == platform::error_timed_out();
  return timed_out && t.deadline_passed() ? client_result::deadline_passed
                                          : client_result::connect_failed;
}

client_result ssl_tcp_client::connect_address(const platform::address &addr, const char *host,
                                              unsigned int port, const call_timer &t,
                                              bool last) noexcept {
  close();
  use_tls_ = 0;
  if (!open_socket(addr.fam, t.timeout_ms(), last)) return client_result::connect_failed;
  return connect_open_socket(&addr, host, port, t, last);
}

int ssl_tcp_client::tcp_connect(const char *host, unsigned int port, unsigned char use_tls,
                                int mode, int timeout_ms) noexcept {
  if (host == nullptr || host[0] == '\0' || port == 0) {
    QS_LOG_ERROR(connect_func, "tcp_connect parameter error");
    return -1;
  }
  use_tls_ = use_tls;
  mode_ = mode;

  const platform::family fam =
      std::strchr(host, ':') != nullptr ? platform::family::ipv6 : platform::family::ipv4;
  if (!open_socket(fam, timeout_ms, true)) return -1;

  // A host that is not a numeric address of its family fails like a failed
  // connection (EINVAL): an unchecked, zeroed address would reach this host.
  platform::address addr{};
  const bool numeric = platform::make_address(fam, host, static_cast<std::uint16_t>(port), addr);
  const call_timer t(timeout_ms);
  if (connect_open_socket(numeric ? &addr : nullptr, host, port, t, true) != client_result::ok) {
    return -1;
  }
  if (use_tls_ == 0) return 0;

  bool no_record = false;
  SSL_CTX *ctx = client_context(no_record);
  if (no_record) {
    QS_LOG_ERROR(connect_func, "ssl_create failed.");
    set_detail_error(detail_alloc, 0, 0);  // memory ran out: no system error
    close_socket();
    return -1;
  }
  return tls_handshake(ctx, t) == client_result::ok ? 0 : -1;
}

client_result ssl_tcp_client::tls_handshake(SSL_CTX *ctx, const call_timer &t,
                                            tls_prepare prepare) noexcept {
  use_tls_ = 1;
  // One deadline for the whole handshake, driven by readiness waits on the
  // non-blocking socket: a peer that trickles its handshake cannot stretch
  // it, and a signal cannot fail it.
  const int ms = t.wait_ms();
  const auto deadline = ssl_socket::clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  bool ok = tls_.attach(ctx, sock_, true) == 0;
  if (ok && prepare.fn != nullptr && !prepare.fn(tls_.native(), prepare.arg)) {
    tls_.close();
    ok = false;
  }
  bool timed_out = false;
  if (ok) {
    platform::set_nonblocking(sock_, true);
    ok = tls_.handshake_until(true, deadline) == 0;
    timed_out = !ok && platform::last_error() == platform::error_timed_out();
  }
  if (!ok) {
    QS_LOG_ERROR(connect_func, "ssl_connect failed.");
    close_socket();
    return timed_out && t.deadline_passed() ? client_result::deadline_passed
                                            : client_result::connect_failed;
  }
  return client_result::ok;
}

bool ssl_tcp_client::handshake_refused(client_result r) noexcept {
  if ((r != client_result::send_failed && r != client_result::receive_failed) || use_tls_ == 0 ||
      !tls_.handshake_refused()) {
    return false;
  }
  QS_LOG_ERROR(connect_func, "ssl_connect failed.");
  close();
  return true;
}

void ssl_tcp_client::close_socket() noexcept {
  if (sock_ != platform::invalid_socket) {
    platform::close_socket(sock_);
    sock_ = platform::invalid_socket;
  }
}

void ssl_tcp_client::close() noexcept {
  tls_.close();
  close_socket();
  deadline_hit_ = false;
}

// ---- Timed send and receive -------------------------------------------------

int ssl_tcp_client::wait_ready(platform::direction d, int ms, const call_timer &t,
                               const char *func) noexcept {
  bool ready = false;
  // Once the deadline has passed no wait succeeds, even on a ready socket:
  // a peer that keeps the data coming is cut off at the deadline too.
  int w = 0;
  if (t.deadline_passed()) {
    platform::set_last_error(platform::error_timed_out());
  } else {
    w = platform::wait_ready(sock_, d, ms, ready);
  }
  if (w <= 0) {
    const int err = platform::last_error();
    QS_LOG_INFO(func, "quillsec: select error, errno: %d. time out: %d ms", err, ms);
    const char *step = d == platform::direction::read ? "receive" : "send";
    if (w == 0) {
      QS_REASON(cause, "%s timed out after %d ms", step, ms);
    } else {
      char text[256];
      QS_REASON(cause, "waiting to %s failed: %s", step,
                platform::error_text(err, text, sizeof text));
    }
    set_detail_error(detail_select, 0, err);
    if (w == 0 && t.deadline_passed()) deadline_hit_ = true;
    return w;
  }
  if (!ready) {
    // The wait itself succeeded: there is no system error to report.
    QS_REASON(cause, "the socket was not ready after the wait");
    set_detail_error(detail_not_ready, 0, 0);
    return -1;
  }
  return 1;
}

template <class Attempt>
int ssl_tcp_client::timed_io(platform::direction d, const call_timer &t, const char *func,
                             Attempt &&attempt) noexcept {
  using clock = call_timer::clock;
  int ms = t.wait_ms();
  clock::time_point wait_end = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    const int w = wait_ready(d, ms, t, func);
    if (w != 1) return w;
    int result = 0;
    switch (attempt(result, d)) {
      case attempt_end::done:
        return result;
      case attempt_end::retry:
        // TLS asked for a retry: a new wait, with the whole time-out again.
        ms = t.wait_ms();
        wait_end = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
        break;
      case attempt_end::interrupted: {
        // A signal cut the call short: wait again, for the time left.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_end - clock::now());
        ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        break;
      }
    }
  }
}

bool ssl_tcp_client::no_blocking_io(const call_timer &t) noexcept {
  // A blocking call waits up to the socket's time-outs, which are the
  // per-wait time-out: none at all for 0, and more than a deadline leaves.
  return t.timeout_ms() == 0 || t.has_deadline();
}

template <class Op>
ssl_tcp_client::attempt_end ssl_tcp_client::tls_attempt(const char *name, Op op, int &result,
                                                        platform::direction &next) noexcept {
  if (tls_.native() == nullptr) {
    QS_LOG_ERROR(name, "%s parameter error", name);
    result = -1;
    return attempt_end::done;
  }
  result = op();
  if (result < 0) result = -1;
  if (result != 0) return attempt_end::done;
  next = tls_.wants_read() ? platform::direction::read : platform::direction::write;
  return attempt_end::retry;
}

int ssl_tcp_client::send_some(const unsigned char *data, int len, const call_timer &t) noexcept {
  const bool nowait = no_blocking_io(t);
  // A plain socket with room takes the data at once: the wait for
  // writability is made only when a send that cannot block finds none.
  // Where the send after the wait would block, what the first send leaves
  // goes in the same attempt, as it would have after the wait.
  if (use_tls_ == 0 && !t.deadline_passed() && t.wait_ms() >= 0) {
    int result = platform::try_send(sock_, data, len);
    if (result != platform::send_not_tried &&
        (result >= 0 || !platform::is_would_block(platform::last_error()))) {
      const int err = result < 0 ? platform::last_error() : 0;
      if (result > 0 && result < len && !nowait) {
        const int rest = platform::send(sock_, data + result, len - result);
        if (rest > 0) result += rest;
      }
      if (result <= 0) send_failed(err);
      QS_LOG_INFO(send_func, "Send len: %d", result);
      return result;
    }
  }
  return timed_io(platform::direction::write, t, send_func,
                  [&](int &result, platform::direction &next) noexcept {
                    attempt_end end = attempt_end::done;
                    if (use_tls_ != 0) {
                      end = tls_attempt(
                          "ssl_send", [&] { return tls_.ssl_send(data, len); }, result, next);
                    } else {
                      result = nowait ? platform::send_nowait(sock_, data, len)
                                      : platform::send(sock_, data, len);
                      const int err = result < 0 ? platform::last_error() : 0;
                      if (result < 0 && platform::is_interrupted(err)) {
                        return attempt_end::interrupted;
                      }
                      if (result <= 0) send_failed(err);
                    }
                    QS_LOG_INFO(send_func, "Send len: %d", result);
                    return end;
                  });
}

int ssl_tcp_client::recv_some(unsigned char *buf, int len, const call_timer &t) noexcept {
  const bool nowait = no_blocking_io(t);
  return timed_io(
      platform::direction::read, t, recv_func,
      [&](int &result, platform::direction &next) noexcept {
        attempt_end end = attempt_end::done;
        int err = 0;
        if (use_tls_ != 0) {
          end = tls_attempt(
              "ssl_recv", [&] { return tls_.ssl_recv(buf, len); }, result, next);
          if (result < 0) err = platform::last_error();  // the read's socket error
        } else {
          result =
              nowait ? platform::recv_nowait(sock_, buf, len) : platform::recv(sock_, buf, len);
          if (result < 0) {
            err = platform::last_error();
            if (platform::is_interrupted(err)) return attempt_end::interrupted;
          }
          // A peer's orderly close sets no system error.
          if (result == 0) {
            result = -2;
            QS_REASON(cause, "the peer closed the connection");
          } else if (result < 0) {
            char text[256];
            QS_REASON(cause, "receive failed: %s", platform::error_text(err, text, sizeof text));
          }
        }
        // Replaces the TLS read's own record (56): the client's
        // callers see 6.
        if (result < 0) set_detail_error(detail_receive, 0, err);
        QS_LOG_INFO(recv_func, "Recv len:%d", result);
        return end;
      });
}

void ssl_tcp_client::send_failed(int err) noexcept {
  if (err != 0) {
    char text[256];
    QS_REASON(cause, "send failed: %s", platform::error_text(err, text, sizeof text));
  } else {
    QS_REASON(cause, "send failed: the socket took no data");
  }
  set_detail_error(detail_tcp_send, 0, err);
}

int ssl_tcp_client::SendWithTimeOut_SELECT(const unsigned char *data, int len,
                                           int timeout_ms) noexcept {
  return send_some(data, len, call_timer(timeout_ms));
}

int ssl_tcp_client::RecvWithTimeOut_SELECT(unsigned char *buf, int len, int timeout_ms) noexcept {
  return recv_some(buf, len, call_timer(timeout_ms));
}

// ---- Exchange ---------------------------------------------------------------

client_result ssl_tcp_client::failed(client_result own) noexcept {
  return deadline_hit_ ? client_result::deadline_passed : own;
}

client_result ssl_tcp_client::send_request(std::uint32_t cmd, const char *key,
                                           const unsigned char *body, int body_len, int tranlen,
                                           int mode, const call_timer &t) noexcept {
  if (body == nullptr || body_len <= 0 || rx_buf_ == nullptr) {
    QS_LOG_ERROR(exchange_func, "tcp_send_wait parameter error");
    return client_result::bad_argument;
  }
  ssl_tcp_parser request;
  if (request.EncryptMsg(key, body, body_len, mode) != 0) {
    QS_LOG_ERROR(exchange_func, "EncryptMsg failed.");
    return client_result::encode_failed;
  }
  request.BuildHeader(cmd, tranlen);
  const std::int64_t n = request.frame_length();
  const unsigned char *frame;
  if (request.flag() == 0 && n <= client_rx_capacity) {
    // A plain request that fits is framed in the receive buffer, which is
    // idle until the whole request has gone: one allocation less.
    request.WriteFrame(rx_buf_.get());
    frame = rx_buf_.get();
  } else {
    // An encrypted body is already framed inside the codec's record.
    frame = n <= 0x7FFFFFFF ? request.Frame() : nullptr;
  }
  if (frame == nullptr) {
    QS_LOG_ERROR(exchange_func, "Failed to allocate memory");
    return client_result::no_memory;
  }
  std::int64_t sent = 0;
  while (sent < n) {
    const int r = send_some(frame + sent, static_cast<int>(n - sent), t);
    if (r <= 0) return failed(client_result::send_failed);
    sent += r;
  }
  return client_result::ok;
}

client_result ssl_tcp_client::receive_reply(const call_timer &t) noexcept {
  release_reply();
  if (rx_buf_ == nullptr) {
    QS_LOG_ERROR(exchange_func, "tcp_send_wait parameter error");
    return client_result::bad_argument;
  }
  // Only the bytes received are ever read from the buffer, so what it held
  // before (zeros, or the request) needs no clearing.
  rx_len_ = 0;
  while (rx_len_ < header_size) {
    const int r = recv_some(rx_buf_.get() + rx_len_, client_rx_capacity - rx_len_, t);
    if (r <= 0) return failed(client_result::receive_failed);
    rx_len_ += r;
  }

  const decoded_header &header = reply_.ReadHeader(rx_buf_.get());
  if (!header.acceptable()) {
    QS_REASON(cause, "the reply is no frame: magic 0x%08X, body length %u", header.magic,
              header.body_length);
    return client_result::bad_reply;
  }

  // A frame that fits the receive buffer is completed there; a longer one
  // gets its own buffer, into which the rest is read directly. Bytes beyond
  // the frame are ignored.
  const std::int64_t m = frame_length(header.body_length);
  unsigned char *frame = rx_buf_.get();
  if (m > client_rx_capacity) {
    reply_own_ = allocate(m);
    if (reply_own_ == nullptr) {
      QS_LOG_ERROR(exchange_func, "Failed to allocate memory");
      return client_result::no_memory;
    }
    std::memcpy(reply_own_.get(), rx_buf_.get(), static_cast<std::size_t>(rx_len_));
    frame = reply_own_.get();
  }
  std::int64_t have = rx_len_;
  while (have < m) {
    const int r = recv_some(frame + have, static_cast<int>(m - have), t);
    if (r <= 0) return failed(client_result::receive_failed);
    have += r;
  }
  reply_frame_ = frame;
  return client_result::ok;
}

client_result ssl_tcp_client::decode_reply(const char *key, unsigned char *out, int *out_len,
                                           int *out_tranlen, std::uint32_t *out_cmd) noexcept {
  if (reply_frame_ == nullptr || out == nullptr || out_len == nullptr) {
    QS_LOG_ERROR(exchange_func, "tcp_send_wait parameter error");
    return client_result::bad_argument;
  }
  const decoded_header &header = reply_.received_header();
  reply_.KeepTrailer(reply_frame_);
  const int capacity = *out_len;
  const int d =
      reply_.DecryptMsgInto(key, reply_frame_ + header_size, static_cast<int>(header.body_length),
                            header.encrypted(), out, capacity < 0 ? 0 : capacity);
  if (d < 0) {
    QS_LOG_ERROR(exchange_func, "DecryptMsg failed.");
    return client_result::decode_failed;
  }
  const int decoded = reply_.decoded_length();
  if (out_tranlen != nullptr) *out_tranlen = static_cast<int>(header.tranlen);
  *out_len = decoded;
  QS_LOG_INFO(exchange_func, "org_out_len=%d, out_len=%d, out_tranlen=%d", capacity, decoded,
              static_cast<int>(header.tranlen));
  if (d == ssl_tcp_parser::decoded_too_long) {
    QS_LOG_ERROR(exchange_func, "out buffer original lenght too small. org_out_len=%d, out_len=%d",
                 capacity, decoded);
    return client_result::bad_reply;
  }
  if (out_cmd != nullptr) *out_cmd = header.command;
  return client_result::ok;
}

void ssl_tcp_client::release_reply() noexcept {
  reply_.release();
  reply_own_.reset();
  reply_frame_ = nullptr;
}

client_result ssl_tcp_client::tcp_send_wait(std::uint32_t cmd, const char *key,
                                            const unsigned char *body, int body_len, int tranlen,
                                            unsigned char *out, int *out_len, int *out_tranlen,
                                            int timeout_ms) noexcept {
  if (body == nullptr || body_len <= 0 || out == nullptr || out_len == nullptr ||
      rx_buf_ == nullptr) {
    QS_LOG_ERROR(exchange_func, "tcp_send_wait parameter error");
    return client_result::bad_argument;
  }
  const call_timer t(timeout_ms);
  client_result r = send_request(cmd, key, body, body_len, tranlen, mode_, t);
  if (r == client_result::ok) r = receive_reply(t);
  if (r == client_result::ok) r = decode_reply(key, out, out_len, out_tranlen);
  release_reply();
  return r;
}

}  // namespace quillsec
