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
  rx_own_ = allocate(client_rx_capacity);
  rx_buf_ = rx_own_.get();
  scratch_ = false;
  return rx_buf_ != nullptr;
}

void ssl_tcp_client::use_scratch(unsigned char *scratch) noexcept {
  rx_own_.reset();
  rx_buf_ = scratch;
  scratch_ = true;
}

void ssl_tcp_client::adopt_socket(platform::socket_t s, int mode) noexcept {
  close();
  use_tls_ = 0;
  mode_ = mode;
  sock_ = s;
  blocking_ = !platform::is_nonblocking(s);
}

// ---- Driving a step ---------------------------------------------------------

client_result ssl_tcp_client::drive(client_result r, const call_timer &t) noexcept {
  while (r == client_result::pending) {
    wait_outcome o;
    o.w = platform::wait_ready(sock_, want_, wait_ms_, o.ready);
    if (o.w <= 0) o.error = platform::last_error();
    r = resume(t, o);
  }
  return r;
}

client_result ssl_tcp_client::resume(const call_timer &t, const wait_outcome &o) noexcept {
  switch (phase_) {
    case phase::connecting:
      return resume_connect(t, o);
    case phase::handshaking:
      return resume_handshake(t, o);
    case phase::sending:
    case phase::receiving_header:
    case phase::receiving_body:
      return run_io(t, &o);
    case phase::idle:
      break;
  }
  return client_result::bad_argument;
}

// ---- Connection -------------------------------------------------------------

bool ssl_tcp_client::open_socket(platform::family f, int timeout_ms, bool blocking,
                                 bool last) noexcept {
  sock_ = blocking ? platform::create_tcp_socket(f) : platform::create_nonblocking_tcp_socket(f);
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
  blocking_ = blocking;
  // A blocking call's socket gets large buffers and the time-outs of its
  // sends and receives. A non-blocking one (the engine's, thousands at once)
  // keeps the system's self-tuning buffers and makes no blocking call.
  if (blocking) platform::set_buffer_sizes(sock_, socket_buffer_bytes, socket_buffer_bytes);
  platform::set_no_delay(sock_, true);
  platform::set_linger(sock_, true, 0);
  if (blocking) platform::set_io_timeouts(sock_, timeout_ms);
  return true;
}

client_result ssl_tcp_client::connect_failed(const char *host, unsigned int port, int err,
                                             bool timed_out, const call_timer &t) noexcept {
  if (!connect_last_) {
    // Another address of the host is tried next: whether this one mattered
    // is known only if that fails too.
    char tried[64] = "";
    if (connect_addr_ != nullptr) platform::address_text(*connect_addr_, tried, sizeof tried);
    QS_LOG_INFO(connect_func,
                "connect server or dev failed. ip:%s port:%d errid:%d, trying the next address "
                "of %s",
                tried, static_cast<int>(port), err, host);
  } else {
    QS_LOG_ERROR(connect_func, "connect server or dev failed. ip:%s port:%d errid:%d", host,
                 static_cast<int>(port), err);
    if (!connect_numeric_) {
      QS_REASON(cause, "%s is not a numeric IPv4 or IPv6 address", host);
    } else {
      char text[256];
      QS_REASON(cause, "%s", platform::error_text(err, text, sizeof text));
    }
    set_detail_error(detail_connect, 0, err);
  }
  close_socket();
  phase_ = phase::idle;
  return timed_out && t.deadline_passed() ? client_result::deadline_passed
                                          : client_result::connect_failed;
}

client_result ssl_tcp_client::start_connect(const platform::address &addr, const char *host,
                                            unsigned int port, const call_timer &t, bool blocking,
                                            bool last) noexcept {
  close();
  use_tls_ = 0;
  if (!open_socket(addr.fam, t.timeout_ms(), blocking, last)) return client_result::connect_failed;
  connect_host_ = host;
  connect_port_ = port;
  connect_addr_ = &addr;
  connect_last_ = last;
  connect_numeric_ = true;
  // A blocking socket connects without blocking and is put back after.
  if (blocking && platform::set_nonblocking(sock_, true) != 0) {
    return connect_failed(host, port, platform::last_error(), false, t);
  }
  const int started = platform::connect_start(sock_, addr);
  if (started < 0) return connect_failed(host, port, platform::last_error(), false, t);
  phase_ = phase::connecting;
  if (started == 0) {
    wait_outcome done;
    done.w = 1;
    done.ready = true;
    return resume_connect(t, done);
  }
  // The connect's own wait: a deadline that has passed makes it time out at
  // once through a zero wait, as any wait.
  want_ = platform::direction::write;
  wait_ms_ = t.wait_ms();
  wait_end_ = clock::now() + std::chrono::milliseconds(wait_ms_ < 0 ? 0 : wait_ms_);
  return client_result::pending;
}

client_result ssl_tcp_client::resume_connect(const call_timer &t, const wait_outcome &o) noexcept {
  int err = o.error;
  bool ok = false;
  if (o.w > 0) {
    ok = platform::connect_result(sock_) == 0;
    if (!ok) err = platform::last_error();
  }
  if (!ok) {
    const bool timed_out = o.w == 0 || err == platform::error_timed_out();
    return connect_failed(connect_host_, connect_port_, err, timed_out, t);
  }
  if (blocking_) platform::set_nonblocking(sock_, false);
  phase_ = phase::idle;
  return client_result::ok;
}

client_result ssl_tcp_client::connect_address(const platform::address &addr, const char *host,
                                              unsigned int port, const call_timer &t,
                                              bool last) noexcept {
  return drive(start_connect(addr, host, port, t, true, last), t);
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
  const call_timer t(timeout_ms);
  // A host that is not a numeric address of its family fails like a failed
  // connection (EINVAL): an unchecked, zeroed address would reach this host.
  // The socket is made first, as for any host.
  platform::address addr{};
  if (!platform::make_address(fam, host, static_cast<std::uint16_t>(port), addr)) {
    const int err = platform::last_error();
    if (!open_socket(fam, timeout_ms, true, true)) return -1;
    connect_last_ = true;
    connect_numeric_ = false;
    connect_failed(host, port, err, false, t);
    return -1;
  }
  const unsigned char tls = use_tls_;
  if (connect_address(addr, host, port, t) != client_result::ok) return -1;
  use_tls_ = tls;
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

// ---- TLS ---------------------------------------------------------------------

client_result ssl_tcp_client::start_tls(SSL_CTX *ctx, const call_timer &t,
                                        const connect_checks &checks,
                                        bool release_buffers) noexcept {
  use_tls_ = 1;
  // One deadline for the whole handshake, driven by readiness waits on the
  // non-blocking socket: a peer that trickles its handshake cannot stretch
  // it, and a signal cannot fail it.
  const int ms = t.wait_ms();
  handshake_end_ = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  bool ok = tls_.attach(ctx, sock_, true) == 0;
  if (ok && tls_.prepare(checks) != 0) {
    if (!checks.report) QS_LOG_ERROR(checks.caller, "TLS set-up failed: %s", tls_.setup_failure());
    ok = false;
  }
  if (!ok) {
    QS_LOG_ERROR(connect_func, "ssl_connect failed.");
    close_socket();
    return client_result::connect_failed;
  }
  // Buffers are given back while the connection waits for its reply (see
  // chunk_done): not during the handshake, whose records come in a burst.
  release_buffers_ = release_buffers;
  platform::set_nonblocking(sock_, true);
  blocking_ = false;
  phase_ = phase::handshaking;
  wait_outcome go;
  go.w = 1;
  go.ready = true;
  return resume_handshake(t, go);
}

client_result ssl_tcp_client::handshake_failed(const call_timer &t, bool timed_out) noexcept {
  QS_LOG_ERROR(connect_func, "ssl_connect failed.");
  close_socket();
  phase_ = phase::idle;
  return timed_out && t.deadline_passed() ? client_result::deadline_passed
                                          : client_result::connect_failed;
}

client_result ssl_tcp_client::resume_handshake(const call_timer &t,
                                               const wait_outcome &o) noexcept {
  if (o.w <= 0) {
    tls_.handshake_abandon(true, o.error, o.w);
    return handshake_failed(t, o.error == platform::error_timed_out());
  }
  const ssl_socket::handshake_step step = tls_.handshake_try(true);
  switch (step) {
    case ssl_socket::handshake_step::done:
      phase_ = phase::idle;
      return client_result::ok;
    case ssl_socket::handshake_step::failed:
      if (tls_.native() != nullptr) {
        // The handshake went through but a check of the peer failed: the
        // caller reports it and closes.
        phase_ = phase::idle;
        return client_result::connect_failed;
      }
      return handshake_failed(t, platform::last_error() == platform::error_timed_out());
    case ssl_socket::handshake_step::want_read:
    case ssl_socket::handshake_step::want_write: {
      want_ = step == ssl_socket::handshake_step::want_read ? platform::direction::read
                                                            : platform::direction::write;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(handshake_end_ - clock::now());
      wait_ms_ = left.count() <= 0           ? 0
                 : left.count() > 0x7FFFFFFF ? 0x7FFFFFFF
                                             : static_cast<int>(left.count());
      wait_end_ = handshake_end_;
      return client_result::pending;
    }
  }
  return client_result::connect_failed;
}

client_result ssl_tcp_client::tls_handshake(SSL_CTX *ctx, const call_timer &t,
                                            const connect_checks &checks) noexcept {
  return drive(start_tls(ctx, t, checks), t);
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
    if (close_hook_ != nullptr) close_hook_(close_arg_, sock_);
    platform::close_socket(sock_);
    sock_ = platform::invalid_socket;
  }
}

void ssl_tcp_client::close() noexcept {
  tls_.close();
  close_socket();
  deadline_hit_ = false;
  phase_ = phase::idle;
}

void ssl_tcp_client::abort() noexcept {
  // Freed without a close-notify: nothing more goes to the peer.
  tls_.discard();
  close_socket();
  phase_ = phase::idle;
}

// ---- Timed send and receive -------------------------------------------------

bool ssl_tcp_client::may_block(const call_timer &t) const noexcept {
  // A blocking call waits up to the socket's time-outs, which are the
  // per-wait time-out: none at all for 0, and more than a deadline leaves.
  return blocking_ && t.timeout_ms() != 0 && !t.has_deadline();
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

client_result ssl_tcp_client::run_io(const call_timer &t, const wait_outcome *o) noexcept {
  // Chunk after chunk (one timed write or read each) until one must wait
  // or the step ends.
  wait_outcome late;
  for (;;) {
    const bool sending_now = io_dir_ == platform::direction::write;
    int result = 0;
    bool ended = true;  // the chunk has its result
    platform::direction next = io_dir_;
    int next_ms = 0;
    if (o == nullptr) {
      // A chunk starts: a send tries before it waits.
      io_may_block_ = may_block(t);
      ended = sending_now && first_send(t, result);
      next_ms = t.wait_ms();
    } else if (o->w <= 0) {
      const char *func = sending_now ? send_func : recv_func;
      QS_LOG_INFO(func, "quillsec: select error, errno: %d. time out: %d ms", o->error, wait_ms_);
      const char *step = sending_now ? "send" : "receive";
      if (o->w == 0) {
        QS_REASON(cause, "%s timed out after %d ms", step, wait_ms_);
      } else {
        char text[256];
        QS_REASON(cause, "waiting to %s failed: %s", step,
                  platform::error_text(o->error, text, sizeof text));
      }
      set_detail_error(detail_select, 0, o->error);
      if (o->w == 0 && t.deadline_passed()) deadline_hit_ = true;
      result = o->w;
    } else if (!o->ready) {
      // The wait itself succeeded: there is no system error to report.
      QS_REASON(cause, "the socket was not ready after the wait");
      set_detail_error(detail_not_ready, 0, 0);
      result = -1;
    } else {
      next = want_;
      switch (sending_now ? send_attempt(result, next) : recv_attempt(result, next)) {
        case attempt_end::done:
          break;
        case attempt_end::retry:
          // TLS asked for a retry: a new wait, with the whole time-out again.
          ended = false;
          next_ms = t.wait_ms();
          break;
        case attempt_end::interrupted: {
          // A signal cut the call short: wait again, for the time left.
          ended = false;
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_end_ - clock::now());
          next_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
          break;
        }
      }
    }
    o = nullptr;
    if (!ended) {
      want_ = next;
      wait_ms_ = next_ms;
      wait_end_ = clock::now() + std::chrono::milliseconds(next_ms < 0 ? 0 : next_ms);
      // Once the call's deadline has passed no wait succeeds, even on a
      // ready socket: it times out at once.
      if (!t.deadline_passed()) return client_result::pending;
      late = wait_outcome{};
      late.error = platform::error_timed_out();
      o = &late;
      continue;
    }
    bool more = false;
    const client_result r = chunk_done(result, more);
    if (!more) return r;
  }
}

ssl_tcp_client::attempt_end ssl_tcp_client::send_attempt(int &result,
                                                         platform::direction &next) noexcept {
  const unsigned char *data = tx_frame_ + tx_sent_;
  const int len = static_cast<int>(tx_len_ - tx_sent_);
  attempt_end end = attempt_end::done;
  if (use_tls_ != 0) {
    end = tls_attempt(
        "ssl_send", [&] { return tls_.ssl_send(data, len); }, result, next);
  } else {
    result =
        io_may_block_ ? platform::send(sock_, data, len) : platform::send_nowait(sock_, data, len);
    const int err = result < 0 ? platform::last_error() : 0;
    if (result < 0 && platform::is_interrupted(err)) return attempt_end::interrupted;
    if (result <= 0) send_failed(err);
  }
  QS_LOG_INFO(send_func, "Send len: %d", result);
  return end;
}

ssl_tcp_client::attempt_end ssl_tcp_client::recv_attempt(int &result,
                                                         platform::direction &next) noexcept {
  unsigned char *buf;
  int len;
  if (phase_ == phase::receiving_header) {
    buf = rx_buf_ + rx_len_;
    len = client_rx_capacity - rx_len_;
  } else {
    buf = reply_frame_ + reply_have_;
    len = static_cast<int>(reply_len_ - reply_have_);
  }
  attempt_end end = attempt_end::done;
  int err = 0;
  if (use_tls_ != 0) {
    end = tls_attempt(
        "ssl_recv", [&] { return tls_.ssl_recv(buf, len); }, result, next);
    if (result < 0) err = platform::last_error();  // the read's socket error
  } else {
    result =
        io_may_block_ ? platform::recv(sock_, buf, len) : platform::recv_nowait(sock_, buf, len);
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
  // Replaces the TLS read's own record (56): the client's callers see 6.
  if (result < 0) set_detail_error(detail_receive, 0, err);
  QS_LOG_INFO(recv_func, "Recv len:%d", result);
  return end;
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

bool ssl_tcp_client::first_send(const call_timer &t, int &result) noexcept {
  // A plain socket with room takes the data at once: the wait for
  // writability is made only when a send that cannot block finds none.
  // Where the send after the wait would block, what the first send leaves
  // goes in the same attempt, as it would have after the wait.
  if (use_tls_ != 0 || t.deadline_passed() || t.wait_ms() < 0) return false;
  const unsigned char *data = tx_frame_ + tx_sent_;
  const int len = static_cast<int>(tx_len_ - tx_sent_);
  result = platform::try_send(sock_, data, len);
  if (result == platform::send_not_tried ||
      (result < 0 && platform::is_would_block(platform::last_error()))) {
    return false;
  }
  const int err = result < 0 ? platform::last_error() : 0;
  if (result > 0 && result < len && io_may_block_) {
    const int rest = platform::send(sock_, data + result, len - result);
    if (rest > 0) result += rest;
  }
  if (result <= 0) send_failed(err);
  QS_LOG_INFO(send_func, "Send len: %d", result);
  return true;
}

client_result ssl_tcp_client::failed(client_result own) noexcept {
  failed_sending_ = phase_ == phase::sending;
  phase_ = phase::idle;
  return deadline_hit_ ? client_result::deadline_passed : own;
}

client_result ssl_tcp_client::chunk_done(int result, bool &more) noexcept {
  more = false;
  if (single_ != nullptr) {
    // SendWithTimeOut_SELECT or RecvWithTimeOut_SELECT: one chunk only.
    *single_ = result;
    phase_ = phase::idle;
    return client_result::ok;
  }
  if (io_dir_ == platform::direction::write) {
    if (result <= 0) return failed(client_result::send_failed);
    tx_sent_ += result;
    more = true;
    if (tx_sent_ < tx_len_) return client_result::pending;
    request_.release();
    tx_frame_ = nullptr;
    // A connection that waits for its peer holds no TLS buffer while it is
    // empty.
    if (release_buffers_ && tls_.native() != nullptr) {
      SSL_set_mode(tls_.native(), SSL_MODE_RELEASE_BUFFERS);
    }
    // The whole request has gone: the reply's header comes next. Only the
    // bytes received are ever read from the buffer, so what it held before
    // (zeros, or the request) needs no clearing.
    phase_ = phase::receiving_header;
    io_dir_ = platform::direction::read;
    rx_len_ = 0;
    return client_result::pending;
  }
  if (result <= 0) return failed(client_result::receive_failed);
  if (phase_ == phase::receiving_header) {
    const int before = rx_len_;
    rx_len_ += result;
    if (scratch_) {
      // The scratch buffer serves other requests between calls: the
      // header's bytes are kept here until the header is whole.
      const int keep = std::min(rx_len_, header_size) - before;
      if (keep > 0) {
        std::memcpy(rx_header_ + before, rx_buf_ + before, static_cast<std::size_t>(keep));
      }
    }
    if (rx_len_ < header_size) {
      more = true;
      return client_result::pending;
    }
    const client_result r = header_received();
    if (r != client_result::ok) return r;
  } else {
    reply_have_ += result;
  }
  more = reply_have_ < reply_len_;
  if (!more) phase_ = phase::idle;
  return client_result::ok;
}

client_result ssl_tcp_client::header_received() noexcept {
  const decoded_header &header = reply_.ReadHeader(scratch_ ? rx_header_ : rx_buf_);
  if (!header.acceptable()) {
    QS_REASON(cause, "the reply is no frame: magic 0x%08X, body length %u", header.magic,
              header.body_length);
    phase_ = phase::idle;
    return client_result::bad_reply;
  }
  // A frame that fits the receive buffer is completed there; a longer one,
  // or any one read through a scratch buffer, gets its own buffer, into
  // which the rest is read directly. Bytes beyond the frame are ignored.
  const std::int64_t m = frame_length(header.body_length);
  unsigned char *frame = rx_buf_;
  const std::int64_t have = std::min<std::int64_t>(rx_len_, m);
  if (scratch_ || m > client_rx_capacity) {
    reply_own_ = allocate(m);
    if (reply_own_ == nullptr) {
      QS_LOG_ERROR(exchange_func, "Failed to allocate memory");
      phase_ = phase::idle;
      return client_result::no_memory;
    }
    if (scratch_) {
      const std::int64_t first = std::min<std::int64_t>(have, header_size);
      std::memcpy(reply_own_.get(), rx_header_, static_cast<std::size_t>(first));
      std::memcpy(reply_own_.get() + first, rx_buf_ + first,
                  static_cast<std::size_t>(have - first));
    } else {
      std::memcpy(reply_own_.get(), rx_buf_, static_cast<std::size_t>(have));
    }
    frame = reply_own_.get();
  }
  reply_frame_ = frame;
  reply_len_ = m;
  reply_have_ = have;
  phase_ = phase::receiving_body;
  return client_result::ok;
}

int ssl_tcp_client::SendWithTimeOut_SELECT(const unsigned char *data, int len,
                                           int timeout_ms) noexcept {
  // One chunk of a send, driven on its own.
  const call_timer t(timeout_ms);
  tx_frame_ = data;
  tx_len_ = len;
  tx_sent_ = 0;
  phase_ = phase::sending;
  io_dir_ = platform::direction::write;
  int result = 0;
  single_ = &result;
  drive(run_io(t, nullptr), t);
  single_ = nullptr;
  tx_frame_ = nullptr;
  phase_ = phase::idle;
  return result;
}

int ssl_tcp_client::RecvWithTimeOut_SELECT(unsigned char *buf, int len, int timeout_ms) noexcept {
  const call_timer t(timeout_ms);
  reply_frame_ = buf;
  reply_len_ = len;
  reply_have_ = 0;
  phase_ = phase::receiving_body;
  io_dir_ = platform::direction::read;
  int result = 0;
  single_ = &result;
  drive(run_io(t, nullptr), t);
  single_ = nullptr;
  reply_frame_ = nullptr;
  phase_ = phase::idle;
  return result;
}

// ---- Exchange ---------------------------------------------------------------

client_result ssl_tcp_client::start_exchange(std::uint32_t cmd, const char *key,
                                             const unsigned char *body, int body_len, int tranlen,
                                             int mode, const call_timer &t,
                                             bool frame_room) noexcept {
  release_reply();
  if (body == nullptr || body_len <= 0 || rx_buf_ == nullptr) {
    QS_LOG_ERROR(exchange_func, "tcp_send_wait parameter error");
    return client_result::bad_argument;
  }
  request_.release();
  if (request_.EncryptMsg(key, body, body_len, mode) != 0) {
    QS_LOG_ERROR(exchange_func, "EncryptMsg failed.");
    return client_result::encode_failed;
  }
  request_.BuildHeader(cmd, tranlen);
  const std::int64_t n = request_.frame_length();
  const unsigned char *frame = nullptr;
  if (request_.flag() == 0 && frame_room) {
    // The caller left room around the body: framed where it lies.
    auto *out = const_cast<unsigned char *>(body) - header_size;
    request_.WriteFrame(out);
    frame = out;
  } else if (request_.flag() == 0 && !scratch_ && n <= client_rx_capacity) {
    // A plain request that fits is framed in the receive buffer, which is
    // idle until the whole request has gone: one allocation less.
    request_.WriteFrame(rx_buf_);
    frame = rx_buf_;
  } else {
    // An encrypted body is already framed inside the codec's record.
    frame = n <= 0x7FFFFFFF ? request_.Frame() : nullptr;
  }
  if (frame == nullptr) {
    QS_LOG_ERROR(exchange_func, "Failed to allocate memory");
    return client_result::no_memory;
  }
  tx_frame_ = frame;
  tx_len_ = n;
  tx_sent_ = 0;
  phase_ = phase::sending;
  io_dir_ = platform::direction::write;
  return run_io(t, nullptr);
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

client_result ssl_tcp_client::take_reply(const char *key, buffer_ptr &body, int *len, int *tranlen,
                                         std::uint32_t *cmd) noexcept {
  if (reply_own_ == nullptr || reply_frame_ != reply_own_.get()) {
    QS_LOG_ERROR(exchange_func, "tcp_send_wait parameter error");
    return client_result::bad_argument;
  }
  // Decoded to the front of the frame's own buffer, which then is the body.
  *len = static_cast<int>(reply_.received_header().body_length);
  const client_result r = decode_reply(key, reply_own_.get(), len, tranlen, cmd);
  if (r != client_result::ok) return r;
  std::memset(reply_own_.get() + *len, 0, static_cast<std::size_t>(reply_len_ - *len));
  body = std::move(reply_own_);
  release_reply();
  return client_result::ok;
}

void ssl_tcp_client::release_reply() noexcept {
  reply_.release();
  reply_own_.reset();
  reply_frame_ = nullptr;
  reply_len_ = 0;
  reply_have_ = 0;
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
  client_result r = drive(start_exchange(cmd, key, body, body_len, tranlen, mode_, t), t);
  if (r == client_result::ok) r = decode_reply(key, out, out_len, out_tranlen);
  release_reply();
  return r;
}

}  // namespace quillsec
