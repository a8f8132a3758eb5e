// The request client's per-call record: one TCP (optionally TLS) connection
// to a peer, the timed send and receive on it, and the exchange of one framed
// request for one framed reply.
//
// The exchange is made of steps that every entry point shares
// (ssl_tcp_send_msg through tcp_connect and tcp_send_wait, the client handle
// and the engine, which add name resolution, verification and session
// reuse):
//
//   start_connect     TCP to one resolved address           -> connect_failed
//   start_tls         TLS on the caller's context            -> connect_failed
//   start_exchange    encode and frame the request, send it, -> send_failed ...
//                     then read the whole reply frame        -> receive_failed ...
//   decode_reply      check, decode and hand back the body   -> decode_failed ...
//
// Each step runs as far as it can without waiting. Where it must wait it
// returns client_result::pending: want() then names the direction to wait
// for on sock(), wait_ms() the wait's time-out (wait_end() the same on the
// clock), and the driver waits as it likes and calls resume() with how the
// wait ended; resume() goes on with the step and returns the same way. The
// blocking forms below (connect_address, tls_handshake, tcp_send_wait, the
// two timed operations) are these steps driven by the platform's wait on
// the calling thread; the engine drives them from its poller.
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

#include <chrono>
#include <cstdint>

#include "buffer.h"
#include "client/call_timer.h"
#include "platform/platform.h"
#include "protocol/ssl_tcp_parser.h"
#include "quillsec.h"
#include "send_result.h"
#include "tls/ssl_socket.h"

namespace quillsec {

// Capacity of the receive buffer that takes the reply's first bytes.
inline constexpr int client_rx_capacity = 102400;

// What a step of the request client came to: a result callers see, made
// from the one list in send_result.h (so each is its exported number and
// has its text), or pending.
enum class client_result : int {
#define QUILLSEC_CLIENT_RESULT(name, value, text) name = value,
  QUILLSEC_SEND_RESULTS(QUILLSEC_CLIENT_RESULT)
#undef QUILLSEC_CLIENT_RESULT
  // Not a result: the step waits for its socket (never exported).
  pending = 1,
};

// The exported result of a step's result: 0, -1, -2, -3, -5, -6, -10, -11,
// -12, -13, -14, -15, -16 (pending, which is no result, is -1).
constexpr int exported_result(client_result r) noexcept {
  return r == client_result::pending ? -1 : static_cast<int>(r);
}

// How the driver's wait for a step ended.
struct wait_outcome {
  int w = 0;           // > 0 an event on the socket, 0 time-out, < 0 the wait failed
  bool ready = false;  // with w > 0: the event marks the socket ready for want()
  int error = 0;       // with w <= 0: the system error (the timed-out error for a time-out)
};

class ssl_tcp_client {
 public:
  using clock = call_timer::clock;

  ssl_tcp_client() noexcept = default;
  // Closes whatever is still open: the TLS session, the socket.
  ~ssl_tcp_client() { close(); }
  ssl_tcp_client(const ssl_tcp_client &) = delete;
  ssl_tcp_client &operator=(const ssl_tcp_client &) = delete;

  // Allocates the zero-filled receive buffer; false (rx_buf stays null) when
  // the memory cannot be had.
  bool allocate_rx_buffer() noexcept;
  // Instead of a receive buffer of its own: reads go into scratch (at least
  // client_rx_capacity bytes), which the record uses only during its own
  // calls, so one buffer serves every request a thread drives. What must
  // stay is copied out (the header) or read into a buffer of the reply's
  // own size.
  void use_scratch(unsigned char *scratch) noexcept;

  // ---- Steps ----------------------------------------------------------------

  // Creates a TCP socket of addr's family, tunes it (no Nagle delay, zero
  // linger, and for a blocking socket 256 KiB buffers and the timer's
  // timeout_ms as SO_SNDTIMEO and SO_RCVTIMEO) and connects within
  // wait_ms(). A blocking socket is blocking again once connected; otherwise
  // it stays non-blocking. host and port only name the peer in the failure
  // line ("connect server or dev failed. ip:%s port:%d errid:%d", detail 4);
  // socket creation failing is detail 1. With last false (other addresses
  // of the host remain to be tried), a failure is an INFO line naming the
  // address, with no detail error. On failure no socket is left. Results:
  // ok, pending, connect_failed, deadline_passed.
  client_result start_connect(const platform::address &addr, const char *host, unsigned int port,
                              const call_timer &t, bool blocking, bool last = true) noexcept;

  // Opens a TLS client session on the connected socket on the caller's
  // context ctx (a null ctx fails as ssl_connect's parameter error), with
  // checks (see connect_checks), makes the socket non-blocking and
  // handshakes within wait_ms() for the whole handshake. release_buffers
  // lets the session give back its buffers whenever they are empty, once
  // the request has gone and the reply is waited for. On
  // failure, after ssl_connect's lines and detail error (52, 53, 54) and
  // "ssl_connect failed.", the socket is closed; a check that failed after
  // the handshake leaves the connection open (tls().check_failure(),
  // pin_failure()) and returns connect_failed. After success tls() is the
  // session. Results: ok, pending, connect_failed, deadline_passed.
  client_result start_tls(SSL_CTX *ctx, const call_timer &t, const connect_checks &checks,
                          bool release_buffers = false) noexcept;

  // Encodes body (mode and key as the codec takes them), frames it with cmd,
  // tranlen and the next sequence number, sends the whole frame, then
  // receives one reply frame: the header first (a wrong magic or length
  // fails at once, without waiting for more), then the rest (a frame longer
  // than the receive buffer, or any frame read through a scratch buffer,
  // into a buffer of its own); bytes beyond the frame are ignored. body must
  // stay as it is until the request has gone (sending() false); with
  // frame_room, body is the caller's buffer with header_size bytes free
  // before it and trailer_size after, where a plain request is framed in
  // place. Results: ok, pending, bad_argument (null body, body_len <= 0, no
  // receive buffer), encode_failed, no_memory, send_failed, bad_reply,
  // receive_failed, deadline_passed.
  client_result start_exchange(std::uint32_t cmd, const char *key, const unsigned char *body,
                               int body_len, int tranlen, int mode, const call_timer &t,
                               bool frame_room = false) noexcept;

  // Goes on with the step that returned pending, after the driver's wait.
  client_result resume(const call_timer &t, const wait_outcome &o) noexcept;

  // What the pending step waits for.
  platform::direction want() const noexcept { return want_; }
  int wait_ms() const noexcept { return wait_ms_; }
  clock::time_point wait_end() const noexcept { return wait_end_; }
  // Whether the exchange is still sending the request (a failure then is
  // the send's), and whether the step waits on its TLS handshake.
  bool sending() const noexcept { return phase_ == phase::sending; }
  bool handshaking() const noexcept { return phase_ == phase::handshaking; }
  // Whether the exchange's last failure was the send's (else the receive's).
  bool failed_sending() const noexcept { return failed_sending_; }

  // Runs a step to its end with the platform's wait on the calling thread.
  client_result drive(client_result r, const call_timer &t) noexcept;

  // The blocking steps: start_connect (blocking socket), start_tls,
  // start_exchange, each driven to its end.
  client_result connect_address(const platform::address &addr, const char *host, unsigned int port,
                                const call_timer &t, bool last = true) noexcept;
  client_result tls_handshake(SSL_CTX *ctx, const call_timer &t,
                              const connect_checks &checks = {}) noexcept;

  // Decodes the received reply under key into out (capacity *out_len); sets
  // *out_len to the decoded length and *out_tranlen (when not null) to the
  // header's tranlen, and *out_cmd (when not null) to its command. Logs
  // "org_out_len=%d, out_len=%d, out_tranlen=%d". Results: ok,
  // decode_failed (nothing set), bad_reply (out too small: *out_len then
  // holds the length needed, nothing is copied).
  client_result decode_reply(const char *key, unsigned char *out, int *out_len, int *out_tranlen,
                             std::uint32_t *out_cmd = nullptr) noexcept;
  // The same for a reply read through a scratch buffer, decoded in place:
  // the decoded body becomes body (*len bytes, the rest of the buffer
  // zeroed), the caller's to release with ssl_free_buffer. The line's
  // original length is the reply's body length. Results: ok, decode_failed.
  client_result take_reply(const char *key, buffer_ptr &body, int *len, int *tranlen,
                           std::uint32_t *cmd) noexcept;

  // The TLS session once start_tls succeeded (native() null otherwise).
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

  // The exchange with the mode of tcp_connect and timeout_ms for every
  // wait, then decode_reply.
  client_result tcp_send_wait(std::uint32_t cmd, const char *key, const unsigned char *body,
                              int body_len, int tranlen, unsigned char *out, int *out_len,
                              int *out_tranlen, int timeout_ms) noexcept;

  // Closes the TLS session (with a close-notify) and the socket.
  void close() noexcept;
  // Closes the connection at once: no close-notify, nothing more sent.
  void abort() noexcept;

  bool use_tls() const noexcept { return use_tls_ != 0; }
  int mode() const noexcept { return mode_; }
  platform::socket_t sock() const noexcept { return sock_; }
  // The open TLS session, or null.
  const ssl_socket *session() const noexcept { return tls_.native() != nullptr ? &tls_ : nullptr; }
  const unsigned char *rx_buf() const noexcept { return rx_buf_; }
  int rx_len() const noexcept { return rx_len_; }

  // For tests and the fuzz target: runs the client over a socket that is
  // already connected (plain TCP), which the record then owns.
  void adopt_socket(platform::socket_t s, int mode) noexcept;

  // fn(arg, s) runs just before the record closes its socket s, so that a
  // driver's poller lets go of it first.
  using close_hook = void (*)(void *arg, platform::socket_t s) noexcept;
  void on_socket_close(close_hook fn, void *arg) noexcept {
    close_hook_ = fn;
    close_arg_ = arg;
  }

 private:
  enum class phase : unsigned char {
    idle,
    connecting,
    handshaking,
    sending,
    receiving_header,
    receiving_body,
  };
  // How one attempt of a timed send or receive ended: with its result;
  // with TLS asking for a retry (a new wait for the direction it names,
  // with the whole time-out); or cut short by a signal (a new wait for the
  // time left of the one before).
  enum class attempt_end { done, retry, interrupted };

  // The socket of start_connect, created and tuned; false after recording
  // detail 1 (and, when last, its reason).
  bool open_socket(platform::family f, int timeout_ms, bool blocking, bool last) noexcept;
  // The failure of a connect: logs, records detail 4 (unless another
  // address follows) and closes.
  client_result connect_failed(const char *host, unsigned int port, int err, bool timed_out,
                               const call_timer &t) noexcept;
  client_result resume_connect(const call_timer &t, const wait_outcome &o) noexcept;
  client_result resume_handshake(const call_timer &t, const wait_outcome &o) noexcept;
  client_result handshake_failed(const call_timer &t, bool timed_out) noexcept;
  void close_socket() noexcept;
  void release_reply() noexcept;

  // The timed writes or reads of the exchange, one chunk after another: o
  // is how the wait of the chunk in progress ended, null to start the next
  // chunk. pending while a chunk waits, else the step's end.
  client_result run_io(const call_timer &t, const wait_outcome *o) noexcept;
  // A send that does not wait, before a chunk's first wait: true when it
  // had its result (logged), false when the chunk must wait.
  bool first_send(const call_timer &t, int &result) noexcept;
  attempt_end send_attempt(int &result, platform::direction &next) noexcept;
  attempt_end recv_attempt(int &result, platform::direction &next) noexcept;
  // A chunk's result counted in the exchange: more when another chunk
  // follows (its direction in io_dir_), else the step's end.
  client_result chunk_done(int result, bool &more) noexcept;
  // A plain send that failed with err (0: it took nothing): reason, detail 5.
  static void send_failed(int err) noexcept;
  // The reply's header is in (rx_len_ >= header_size): checks it and sets
  // up the frame for the rest.
  client_result header_received() noexcept;

  // The TLS half of an attempt: op() is one ssl_send or ssl_recv of the
  // session. 0 is a retry, for the direction the session waits for; a
  // failure is -1. Without a session: name's parameter-error line, -1.
  template <class Op>
  attempt_end tls_attempt(const char *name, Op op, int &result, platform::direction &next) noexcept;
  // Whether plain sends and receives may block (a blocking socket, with a
  // time-out that is not 0 and no deadline that the socket's own time-outs
  // do not know).
  bool may_block(const call_timer &t) const noexcept;
  // The failure of a step whose wait ran out: deadline_passed when that was
  // the call's deadline, else the step's own failure.
  client_result failed(client_result own) noexcept;

  unsigned char use_tls_ = 0;
  int mode_ = 0;
  ssl_socket tls_;
  platform::socket_t sock_ = platform::invalid_socket;
  // The receive buffer: rx_own_, or the driver's scratch buffer.
  buffer_ptr rx_own_;
  unsigned char *rx_buf_ = nullptr;
  bool scratch_ = false;
  int rx_len_ = 0;
  // The received reply: its codec record (header) and frame (the receive
  // buffer, or reply_own_ for a frame longer than that or read through a
  // scratch buffer).
  ssl_tcp_parser reply_;
  buffer_ptr reply_own_;
  unsigned char *reply_frame_ = nullptr;
  std::int64_t reply_len_ = 0;   // the frame's length once its header is in
  std::int64_t reply_have_ = 0;  // bytes of it received
  // The request on its way: its codec record and frame.
  ssl_tcp_parser request_;
  const unsigned char *tx_frame_ = nullptr;
  std::int64_t tx_len_ = 0;
  std::int64_t tx_sent_ = 0;
  // The header's first bytes while a scratch buffer takes the reads.
  unsigned char rx_header_[header_size];
  // The pending step.
  phase phase_ = phase::idle;
  platform::direction want_ = platform::direction::read;
  platform::direction io_dir_ = platform::direction::read;  // the chunk's own direction
  int wait_ms_ = 0;
  clock::time_point wait_end_{};
  clock::time_point handshake_end_{};
  // The connect in progress: its peer's names for the failure line.
  const char *connect_host_ = nullptr;
  unsigned int connect_port_ = 0;
  const platform::address *connect_addr_ = nullptr;  // the caller keeps it
  bool connect_last_ = true;
  bool connect_numeric_ = true;
  bool blocking_ = false;      // the socket is blocking outside the library's waits
  bool io_may_block_ = false;  // the chunk's plain calls may block (may_block)
  int *single_ = nullptr;      // where one chunk's result goes, when only one runs
  bool failed_sending_ = false;
  bool release_buffers_ = false;
  close_hook close_hook_ = nullptr;
  void *close_arg_ = nullptr;
  bool deadline_hit_ = false;
};

namespace testing {
// Replaces the allocator of the client's receive buffer and reply frames
// (null restores new_buffer), so that failed allocations can be tested.
void set_client_allocator(buffer_ptr (*allocate)(std::int64_t n)) noexcept;
}  // namespace testing

}  // namespace quillsec
