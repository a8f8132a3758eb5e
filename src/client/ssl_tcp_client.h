// The request client's per-call record: one TCP (optionally TLS) connection
// to a peer, the timed send and receive on it, and the exchange of one framed
// request for one framed reply.
//
// The exchange is made of steps that every entry point shares
// (ssl_tcp_send_msg through tcp_connect and tcp_send_wait, and the client
// handle, which adds name resolution, verification and session reuse):
//
//   connect_address   TCP to one resolved address           -> connect_failed
//   tls_handshake     TLS on the caller's context            -> connect_failed
//   send_request      encode, frame and send the request     -> send_failed ...
//   receive_reply     read the whole reply frame             -> receive_failed ...
//   decode_reply      check, decode and hand back the body   -> decode_failed ...
//
// Each step returns a client_result; exported_result turns it into the
// exported result, in one place. Every wait of every step gets the call
// timer's wait_ms(): the per-wait time-out, or the time left until the
// call's deadline when that is less. A wait that ends because the deadline
// passed makes its step return deadline_passed, distinct from an ordinary
// time-out (the step's own failure result), with the same line and detail
// error as that time-out (8, 0, the timed-out error). After a failed step
// the caller closes the record (or lets it go); steps are not retried on one
// record.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "buffer.h"
#include "client/call_timer.h"
#include "platform/platform.h"
#include "protocol/ssl_tcp_parser.h"
#include "quillsec.h"
#include "tls/ssl_socket.h"

namespace quillsec {

// Capacity of the receive buffer that takes the reply's first bytes.
inline constexpr int client_rx_capacity = 102400;

// What a step of the request client came to.
enum class client_result {
  ok,
  bad_argument,     // a bad argument, or no receive buffer
  connect_failed,   // the TCP connection or the TLS set-up failed
  send_failed,      // sending the request failed or timed out
  no_memory,        // a frame could not be allocated
  receive_failed,   // receiving the reply failed, timed out or met a close
  encode_failed,    // encoding the request body failed
  decode_failed,    // decoding the reply body failed
  bad_reply,        // the reply header is wrong, or the caller's buffer too small
  deadline_passed,  // the call's deadline passed (only with a deadline)
  verify_failed,    // the peer failed verification (the client handle)
  pin_mismatch,     // no pin matched the peer's key (the client handle)
};

// The exported result of a step's result: 0, -1, -2, -3, -5, -6, -10, -11,
// -12, -13, -14, -15.
int exported_result(client_result r) noexcept;

// Calls fn(ssl, arg) on a TLS session after it is made and before its
// handshake: to send a host name, offer a session, set verification. False
// fails the step (fn logs its own reason).
struct tls_prepare {
  bool (*fn)(SSL *ssl, void *arg) noexcept = nullptr;
  void *arg = nullptr;
};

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

  // ---- Steps ----------------------------------------------------------------

  // Creates a TCP socket of addr's family, tunes it (256 KiB buffers, no
  // Nagle delay, zero linger, the timer's timeout_ms as SO_SNDTIMEO and
  // SO_RCVTIMEO) and connects within wait_ms(); the socket stays blocking.
  // host and port only name the peer in the failure line ("connect server or
  // dev failed. ip:%s port:%d errid:%d", detail 4); socket creation failing
  // is detail 1. On failure no socket is left. Results: ok, connect_failed,
  // deadline_passed.
  // With last false (other addresses of the host remain to be tried), a
  // failure is an INFO line naming the address, with no detail error.
  client_result connect_address(const platform::address &addr, const char *host, unsigned int port,
                                const call_timer &t, bool last = true) noexcept;

  // Opens a TLS client session on the connected socket on the caller's
  // context ctx (a null ctx fails as ssl_connect's parameter error), runs
  // prepare on it, handshakes, and makes the socket non-blocking. On
  // failure, after ssl_connect's lines and detail error (52, 53, 54) and
  // "ssl_connect failed.", the socket is closed. After success tls() is the
  // session: check the peer (certificate, pins, resumption) there before
  // sending. Results: ok, connect_failed, deadline_passed.
  client_result tls_handshake(SSL_CTX *ctx, const call_timer &t, tls_prepare prepare = {}) noexcept;

  // Encodes body (mode and key as the codec takes them), frames it with cmd,
  // tranlen and the next sequence number, and sends the whole frame.
  // Results: ok, bad_argument (null body, body_len <= 0, no receive buffer),
  // encode_failed, no_memory, send_failed, deadline_passed.
  client_result send_request(std::uint32_t cmd, const char *key, const unsigned char *body,
                             int body_len, int tranlen, int mode, const call_timer &t) noexcept;

  // Receives one reply frame: the header into the receive buffer (a wrong
  // magic or length fails at once, without waiting for more), then the rest
  // (a frame longer than the receive buffer into a buffer of its own); bytes
  // beyond the frame are ignored. Results: ok, bad_reply, no_memory,
  // receive_failed, deadline_passed.
  client_result receive_reply(const call_timer &t) noexcept;

  // Decodes the received reply under key into out (capacity *out_len); sets
  // *out_len to the decoded length and *out_tranlen (when not null) to the
  // header's tranlen, and *out_cmd (when not null) to its command. Logs
  // "org_out_len=%d, out_len=%d, out_tranlen=%d". Results: ok,
  // decode_failed (nothing set), bad_reply (out too small: *out_len then
  // holds the length needed, nothing is copied).
  client_result decode_reply(const char *key, unsigned char *out, int *out_len, int *out_tranlen,
                             std::uint32_t *out_cmd = nullptr) noexcept;

  // The TLS session once tls_handshake succeeded (native() null otherwise).
  ssl_socket &tls() noexcept { return tls_; }

  // After send_request or receive_reply ended in r: true when r is the
  // send's or the receive's failure on a TLS connection and that failure
  // was the peer refusing the TLS 1.3 handshake after it
  // (ssl_socket::handshake_refused), which is then logged as a failed
  // handshake ("ssl_connect failed.", detail 54) and the connection closed.
  bool handshake_refused(client_result r) noexcept;

  // ---- The request of ssl_tcp_send_msg, over the steps ---------------------

  // Connects to the numeric host (IPv6 when it contains a colon) at the low
  // 16 bits of port within timeout_ms; with use_tls, runs a TLS 1.2 client
  // handshake on the library's shared client context. Returns 0, or -1 with
  // the socket closed and no TLS object left.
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

  // send_request, receive_reply and decode_reply with the mode of
  // tcp_connect and timeout_ms for every wait.
  client_result tcp_send_wait(std::uint32_t cmd, const char *key, const unsigned char *body,
                              int body_len, int tranlen, unsigned char *out, int *out_len,
                              int *out_tranlen, int timeout_ms) noexcept;

  // Closes the TLS session (with a close-notify) and the socket.
  void close() noexcept;

  bool use_tls() const noexcept { return use_tls_ != 0; }
  int mode() const noexcept { return mode_; }
  platform::socket_t sock() const noexcept { return sock_; }
  // The open TLS session, or null.
  const ssl_socket *session() const noexcept { return tls_.native() != nullptr ? &tls_ : nullptr; }
  const unsigned char *rx_buf() const noexcept { return rx_buf_.get(); }
  int rx_len() const noexcept { return rx_len_; }

  // For tests and the fuzz target: runs the client over a socket that is
  // already connected (plain TCP), which the record then owns.
  void adopt_socket(platform::socket_t s, int mode) noexcept;

 private:
  // The socket of connect_address, created and tuned; false after recording
  // detail 1.
  bool open_socket(platform::family f, int timeout_ms, bool last) noexcept;
  // Connects the open socket; on failure logs, records detail 4 (unless
  // another address follows) and closes.
  client_result connect_open_socket(const platform::address *addr, const char *host,
                                    unsigned int port, const call_timer &t, bool last) noexcept;
  // A plain send that failed with err (0: it took nothing): reason, detail 5.
  static void send_failed(int err) noexcept;
  void close_socket() noexcept;
  void release_reply() noexcept;

  // One timed write or read (the two operations above, with a timer).
  int send_some(const unsigned char *data, int len, const call_timer &t) noexcept;
  int recv_some(unsigned char *buf, int len, const call_timer &t) noexcept;
  // How one attempt of the wait loop ended: with its result; with TLS
  // asking for a retry (a new wait for the direction it names, with the
  // whole time-out); or cut short by a signal (a new wait for the time left
  // of the one before).
  enum class attempt_end { done, retry, interrupted };
  // The wait loop the two share: waits for d, then runs attempt(result, d).
  // Returns the wait's result when it failed or timed out, the attempt's
  // once it is done.
  template <class Attempt>
  int timed_io(platform::direction d, const call_timer &t, const char *func,
               Attempt &&attempt) noexcept;
  // One wait of ms for readiness before an attempt. Returns 1 when the
  // socket is ready; otherwise the attempt's result (the wait's result on a
  // failed wait or time-out, -1 when the socket is not marked ready), with
  // the select line and the detail error recorded.
  int wait_ready(platform::direction d, int ms, const call_timer &t, const char *func) noexcept;
  // The TLS half of an attempt: op() is one ssl_send or ssl_recv of the
  // session. 0 is a retry, for the direction the session waits for; a
  // failure is -1. Without a session: name's parameter-error line, -1.
  template <class Op>
  attempt_end tls_attempt(const char *name, Op op, int &result, platform::direction &next) noexcept;
  // Whether plain sends and receives must not block (time-out 0, or a
  // deadline that the socket's own time-outs do not know).
  static bool no_blocking_io(const call_timer &t) noexcept;
  // The failure of a step whose wait ran out: deadline_passed when that was
  // the call's deadline, else the step's own failure.
  client_result failed(client_result own) noexcept;

  unsigned char use_tls_ = 0;
  int mode_ = 0;
  ssl_socket tls_;
  platform::socket_t sock_ = platform::invalid_socket;
  buffer_ptr rx_buf_;
  int rx_len_ = 0;
  // The received reply: its codec record (header) and frame (the receive
  // buffer, or reply_own_ for a frame longer than that).
  ssl_tcp_parser reply_;
  buffer_ptr reply_own_;
  unsigned char *reply_frame_ = nullptr;
  bool deadline_hit_ = false;
};

namespace testing {
// Replaces the allocator of the client's receive buffer and reply frames
// (null restores new_buffer), so that failed allocations can be tested.
void set_client_allocator(buffer_ptr (*allocate)(std::int64_t n)) noexcept;
}  // namespace testing

}  // namespace quillsec
