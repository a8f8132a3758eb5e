// The request client's per-call record: one TCP (optionally TLS 1.2)
// connection to a peer, the timed send and receive on it, and the exchange
// of one framed request for one framed reply.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "platform/platform.h"
#include "quillsec.h"

namespace quillsec {

// Capacity of the receive buffer that takes the reply's first bytes.
inline constexpr int client_rx_capacity = 102400;

class ssl_tcp_client {
 public:
  ssl_tcp_client() noexcept = default;
  // Closes whatever is still open: the TLS session, the socket.
  ~ssl_tcp_client() { close(); }
  ssl_tcp_client(const ssl_tcp_client &) = delete;
  ssl_tcp_client &operator=(const ssl_tcp_client &) = delete;

  // Allocates the zero-filled receive buffer; false (rx_buf stays null) when
  // the memory cannot be had.
  bool allocate_rx_buffer() noexcept;

  // Creates a TCP socket (IPv6 when host contains a colon), tunes it and
  // connects to the numeric host and the low 16 bits of port within
  // timeout_ms; with use_tls, runs a TLS 1.2 client handshake on it and
  // makes the socket non-blocking. Returns 0, or -1 with the socket closed
  // and no TLS object left.
  int tcp_connect(const char *host, unsigned int port, unsigned char use_tls, int mode,
                  int timeout_ms) noexcept;

  // One timed write: waits up to timeout_ms for writability, then writes
  // once (repeating the wait when TLS asks for a retry). Bytes written (> 0),
  // or 0 or a negative value on failure.
  int SendWithTimeOut_SELECT(const unsigned char *data, int len, int timeout_ms) noexcept;

  // One timed read: waits up to timeout_ms for readability, then reads once
  // (repeating the wait when TLS asks for a retry). Bytes read (> 0), or 0
  // or a negative value on failure; -2 when a plain peer closed.
  int RecvWithTimeOut_SELECT(unsigned char *buf, int len, int timeout_ms) noexcept;

  // Sends one request frame (body encoded with the mode of tcp_connect and
  // key) and receives and decodes one reply frame into out. Results: 0; -1
  // bad argument; -2 encoding failed; -3 decoding failed; -4 send failed;
  // -5 receive failed; -6 allocation failed; -8 bad reply header or out too
  // small (then *out_len holds the length needed).
  int tcp_send_wait(std::uint32_t cmd, const char *key, const unsigned char *body, int body_len,
                    int tranlen, unsigned char *out, int *out_len, int *out_tranlen,
                    int timeout_ms) noexcept;

  // Closes the TLS session (a shared context stays) and the socket.
  void close() noexcept;

  bool use_tls() const noexcept { return use_tls_ != 0; }
  int mode() const noexcept { return mode_; }
  platform::socket_t sock() const noexcept { return sock_; }
  hssl_socket session() const noexcept { return session_; }
  const unsigned char *rx_buf() const noexcept { return rx_buf_.get(); }
  int rx_len() const noexcept { return rx_len_; }

  // For tests and the fuzz target: runs the client over a socket that is
  // already connected (plain TCP), which the record then owns.
  void adopt_socket(platform::socket_t s, int mode) noexcept;

 private:
  int tls_handshake(const char *func) noexcept;
  // One wait for readiness before a send or receive attempt. Returns 1 when
  // the socket is ready; otherwise the attempt's result (the wait's result on
  // a failed wait or time-out, -1 when the socket is not marked ready), with
  // the select line and the detail error recorded.
  int wait_ready(platform::direction d, int timeout_ms, const char *func) noexcept;

  unsigned char use_tls_ = 0;
  int mode_ = 0;
  hssl_ctx ctx_ = nullptr;
  bool ctx_shared_ = false;  // ctx_ is the process-wide client context
  hssl_socket session_ = nullptr;
  platform::socket_t sock_ = platform::invalid_socket;
  buffer_ptr rx_buf_;
  int rx_len_ = 0;
};

namespace testing {
// Replaces the allocator of the client's receive buffer and reply frames
// (null restores new_buffer), so that failed allocations can be tested.
void set_client_allocator(buffer_ptr (*allocate)(std::int64_t n)) noexcept;
}  // namespace testing

}  // namespace quillsec
