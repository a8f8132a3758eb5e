#include "client/ssl_tcp_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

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

buffer_ptr allocate(std::int64_t n) noexcept {
  auto *a = allocator.load(std::memory_order_acquire);
  return a != nullptr ? a(n) : new_buffer(n);
}

// The client TLS context (TLS 1.2, no certificate, no verification). Nothing
// about a session depends on a fresh context, and making one costs more than
// a handshake, so the first good one is kept for every later call. A context
// that could not be made is not kept: the call that made it fails with it,
// and the next call tries again.
std::atomic<hssl_ctx> shared_ctx{nullptr};
std::mutex shared_ctx_mutex;

hssl_ctx client_context(bool &shared) noexcept {
  shared = false;
  if (hssl_ctx c = shared_ctx.load(std::memory_order_acquire)) {
    shared = true;
    return c;
  }
  std::lock_guard lock(shared_ctx_mutex);
  if (hssl_ctx c = shared_ctx.load(std::memory_order_acquire)) {
    shared = true;
    return c;
  }
  hssl_ctx c = ssl_create(0);
  if (c != nullptr && c->native() != nullptr) {
    // Never freed: calls on other threads may hold it until the process ends.
    shared_ctx.store(c, std::memory_order_release);
    shared = true;
  }
  return c;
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
  sock_ = platform::create_tcp_socket(fam);
  if (sock_ == platform::invalid_socket) {
    set_detail_error(detail_socket_create, 0, platform::last_error());
    return -1;
  }

  platform::set_buffer_sizes(sock_, socket_buffer_bytes, socket_buffer_bytes);
  platform::set_no_delay(sock_, true);
  platform::set_linger(sock_, true, 0);
  platform::set_io_timeouts(sock_, timeout_ms);

  // A host that is not a numeric address of its family fails like a failed
  // connection (EINVAL): an unchecked, zeroed address would reach this host.
  platform::address addr{};
  const bool numeric = platform::make_address(fam, host, static_cast<std::uint16_t>(port), addr);
  if (!numeric || platform::connect_with_timeout(sock_, addr, timeout_ms) < 0) {
    const int err = platform::last_error();
    QS_LOG_ERROR(connect_func, "connect server or dev failed. ip:%s port:%d errid:%d", host,
                 static_cast<int>(port), err);
    set_detail_error(detail_connect, 0, platform::last_error());
    platform::close_socket(sock_);
    sock_ = platform::invalid_socket;
    return -1;
  }

  if (use_tls_ == 0) return 0;
  return tls_handshake(connect_func);
}

int ssl_tcp_client::tls_handshake(const char *func) noexcept {
  bool shared = false;
  hssl_ctx ctx = client_context(shared);
  if (ctx == nullptr) {
    QS_LOG_ERROR(func, "ssl_create failed.");
    set_detail_error(detail_alloc, 0, platform::last_error());
    platform::close_socket(sock_);
    sock_ = platform::invalid_socket;
    return -1;
  }
  ctx_ = ctx;
  ctx_shared_ = shared;

  session_ = ssl_connect(ctx_, sock_);
  if (session_ == nullptr) {
    QS_LOG_ERROR(func, "ssl_connect failed.");
    platform::close_socket(sock_);
    sock_ = platform::invalid_socket;
    if (!ctx_shared_) ssl_destroy(ctx_);
    ctx_ = nullptr;
    ctx_shared_ = false;
    return -1;
  }
  platform::set_nonblocking(sock_, true);
  return 0;
}

void ssl_tcp_client::close() noexcept {
  if (session_ != nullptr) {
    ssl_close(session_);
    session_ = nullptr;
  }
  if (ctx_ != nullptr && !ctx_shared_) ssl_destroy(ctx_);
  ctx_ = nullptr;
  ctx_shared_ = false;
  if (sock_ != platform::invalid_socket) {
    platform::close_socket(sock_);
    sock_ = platform::invalid_socket;
  }
}

int ssl_tcp_client::wait_ready(platform::direction d, int timeout_ms, const char *func) noexcept {
  bool ready = false;
  const int w = platform::wait_ready(sock_, d, timeout_ms, ready);
  if (w <= 0) {
    QS_LOG_INFO(func, "quillsec: select error, errno: %d. time out: %d ms", platform::last_error(),
                timeout_ms);
    set_detail_error(detail_select, 0, platform::last_error());
    return w;
  }
  if (!ready) {
    set_detail_error(detail_not_ready, 0, platform::last_error());
    return -1;
  }
  return 1;
}

int ssl_tcp_client::SendWithTimeOut_SELECT(const unsigned char *data, int len,
                                           int timeout_ms) noexcept {
  for (;;) {
    const int w = wait_ready(platform::direction::write, timeout_ms, send_func);
    if (w != 1) return w;

    int result;
    bool retry = false;
    if (use_tls_ != 0) {
      if (session_ == nullptr) {
        QS_LOG_ERROR("ssl_send", "ssl_send parameter error");
        result = -1;
      } else {
        result = session_->ssl_send(data, len);
        if (result == 0) retry = true;
        if (result < 0) result = -1;
      }
    } else {
      result = platform::send(sock_, data, len);
      if (result <= 0) set_detail_error(detail_tcp_send, 0, platform::last_error());
    }
    QS_LOG_INFO(send_func, "Send len: %d", result);
    if (!retry) return result;
  }
}

int ssl_tcp_client::RecvWithTimeOut_SELECT(unsigned char *buf, int len, int timeout_ms) noexcept {
  for (;;) {
    const int w = wait_ready(platform::direction::read, timeout_ms, recv_func);
    if (w != 1) return w;

    int result;
    bool retry = false;
    if (use_tls_ != 0) {
      if (session_ == nullptr) {
        QS_LOG_ERROR("ssl_recv", "ssl_recv parameter error");
        result = -1;
      } else {
        result = session_->ssl_recv(buf, len);
        if (result == 0) retry = true;
        if (result < 0) result = -1;
      }
    } else {
      result = platform::recv(sock_, buf, len);
      if (result == 0) result = -2;
    }
    // Replaces the TLS read's own record (56): the client's callers see 6.
    if (result < 0) set_detail_error(detail_receive, 0, platform::last_error());
    QS_LOG_INFO(recv_func, "Recv len:%d", result);
    if (!retry) return result;
  }
}

int ssl_tcp_client::tcp_send_wait(std::uint32_t cmd, const char *key, const unsigned char *body,
                                  int body_len, int tranlen, unsigned char *out, int *out_len,
                                  int *out_tranlen, int timeout_ms) noexcept {
  if (body == nullptr || body_len <= 0 || out == nullptr || out_len == nullptr ||
      rx_buf_ == nullptr) {
    QS_LOG_ERROR(exchange_func, "tcp_send_wait parameter error");
    return -1;
  }

  // ---- Request: encode, frame, send ---------------------------------------
  {
    ssl_tcp_parser request;
    if (request.EncryptMsg(key, body, body_len, mode_) != 0) {
      QS_LOG_ERROR(exchange_func, "EncryptMsg failed.");
      return -2;
    }
    request.BuildHeader(cmd, tranlen);
    const std::int64_t n = request.frame_length();
    const unsigned char *frame;
    if (request.flag() == 0 && n <= client_rx_capacity) {
      // A plain request that fits is framed in the receive buffer, which
      // is idle until the whole request has gone: one allocation less.
      request.WriteFrame(rx_buf_.get());
      frame = rx_buf_.get();
    } else {
      // An encrypted body is already framed inside the codec's record.
      frame = n <= 0x7FFFFFFF ? request.Frame() : nullptr;
    }
    if (frame == nullptr) {
      QS_LOG_ERROR(exchange_func, "Failed to allocate memory");
      return -6;
    }
    std::int64_t sent = 0;
    while (sent < n) {
      const int r = SendWithTimeOut_SELECT(frame + sent, static_cast<int>(n - sent), timeout_ms);
      if (r <= 0) return -4;
      sent += r;
    }
  }

  // ---- Reply header -------------------------------------------------------
  // Only the bytes received are ever read from the buffer, so what it held
  // before (zeros, or the request) needs no clearing.
  rx_len_ = 0;
  while (rx_len_ < header_size) {
    const int r =
        RecvWithTimeOut_SELECT(rx_buf_.get() + rx_len_, client_rx_capacity - rx_len_, timeout_ms);
    if (r <= 0) return -5;
    rx_len_ += r;
  }

  ssl_tcp_parser reply;
  const decoded_header header = reply.ReadHeader(rx_buf_.get());
  if (!header.acceptable()) return -8;

  // ---- Rest of the reply --------------------------------------------------
  // A frame that fits the receive buffer is completed there; a longer one
  // gets its own buffer, into which the rest is read directly. Bytes beyond
  // the frame are ignored.
  const std::int64_t m = frame_length(header.body_length);
  buffer_ptr own;
  unsigned char *frame = rx_buf_.get();
  if (m > client_rx_capacity) {
    own = allocate(m);
    if (own == nullptr) {
      QS_LOG_ERROR(exchange_func, "Failed to allocate memory");
      return -6;
    }
    std::memcpy(own.get(), rx_buf_.get(), static_cast<std::size_t>(rx_len_));
    frame = own.get();
  }
  std::int64_t have = rx_len_;
  while (have < m) {
    const int r = RecvWithTimeOut_SELECT(frame + have, static_cast<int>(m - have), timeout_ms);
    if (r <= 0) return -5;
    have += r;
  }

  // ---- Decode and hand back -----------------------------------------------
  reply.KeepTrailer(frame);
  const int capacity = *out_len;
  const int d = reply.DecryptMsgInto(key, frame + header_size, static_cast<int>(header.body_length),
                                     header.encrypted(), out, capacity < 0 ? 0 : capacity);
  if (d < 0) {
    QS_LOG_ERROR(exchange_func, "DecryptMsg failed.");
    return -3;
  }
  const int decoded = reply.decoded_length();
  if (out_tranlen != nullptr) *out_tranlen = static_cast<int>(header.tranlen);
  *out_len = decoded;
  QS_LOG_INFO(exchange_func, "org_out_len=%d, out_len=%d, out_tranlen=%d", capacity, decoded,
              static_cast<int>(header.tranlen));
  if (d == ssl_tcp_parser::decoded_too_long) {
    QS_LOG_ERROR(exchange_func, "out buffer original lenght too small. org_out_len=%d, out_len=%d",
                 capacity, decoded);
    return -8;
  }
  return 0;
}

}  // namespace quillsec
