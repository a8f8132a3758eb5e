// One TLS session on a TCP socket that the caller has connected or accepted
// and still owns. The socket is never closed here.
#pragma once

#include <openssl/ssl.h>

#include <chrono>

#include "ossl.h"
#include "quillsec.h"
#include "tls/trust.h"

namespace quillsec {

// Where a client connection's new sessions go: a TLS 1.2 session at the
// end of its handshake, TLS 1.3 tickets whenever the server sends them
// (usually with or after its first reply). take(arg, session) returns true
// when it keeps the reference it is given.
struct session_sink {
  bool (*take)(void *arg, SSL_SESSION *session) noexcept = nullptr;
  void *arg = nullptr;
};

// The new-session callback of a client context (SSL_CTX_sess_set_new_cb):
// hands each session to the sink of its connection's checks.
int deliver_session(SSL *ssl, SSL_SESSION *session) noexcept;

// What a client asks of one handshake beyond its context's settings.
struct connect_checks {
  // The context's verify level (tls::set_verify_level); above none, a
  // failed check fails the handshake with detail error {57, result, 0}.
  tls::verify_level level = tls::verify_level::none;
  // The peer's DNS name (sent as SNI) or IP address; checked at level name.
  // Borrowed: it must stay valid until the handshake has returned.
  const char *peer_name = nullptr;
  // A session to resume, when set (the caller keeps its reference).
  SSL_SESSION *session = nullptr;
  // Public-key pins the peer's key must match after the handshake (null or
  // empty: none). Borrowed, like peer_name.
  const tls::pin_set *pins = nullptr;
  // true: a failed check is logged and recorded here (under
  // "ssl_socket::ssl_connect") and the session freed. false: the caller
  // reports it (check_failure(), pin_failure(), setup_failure()); the
  // handshake's own lines stay, with detail error 54, and a session whose
  // checks failed after the handshake stays open for the caller to close.
  bool report = true;
  // With report false: the function-name field of the line that says why
  // the checks cannot be used ("TLS set-up failed: %s").
  const char *caller = nullptr;
  // Where the connection's new sessions go (none: they are not kept). The
  // sink must outlive the session.
  session_sink sessions{};
};

class ssl_socket {
 public:
  using clock = std::chrono::steady_clock;

  ssl_socket() = default;
  ssl_socket(const ssl_socket &) = delete;
  ssl_socket &operator=(const ssl_socket &) = delete;

  // Opens the session as a client and runs the handshake on the (blocking)
  // socket fd (see handshake). Returns 0, or -1 after logging and recording
  // the detail error (52 SSL_new, 53 attaching the socket, 54 the
  // handshake); a null ctx, an open session or fd < 1 log "ssl_connect
  // parameter error".
  int ssl_connect(SSL_CTX *ctx, int fd) noexcept;
  // The same with the checks of a verifying client: attach, prepare,
  // handshake.
  int ssl_connect(SSL_CTX *ctx, int fd, const connect_checks &checks) noexcept;

  // The same as a server; failures other than the parameter checks are
  // silent and leave the detail error as it was.
  int ssl_accept(SSL_CTX *ctx, int fd) noexcept;

  // Writes len bytes. Returns the bytes written (> 0); 0 when nothing was
  // written and the same write must be repeated (the socket would block, in
  // either direction: see wants_read); -1 on failure (detail error 55). No
  // session: -1 without a line.
  int ssl_send(const void *data, int len) noexcept;

  // Reads up to len bytes. Returns the bytes read (> 0); 0 when nothing can
  // be read now (would block in either direction, or interrupted; nothing
  // recorded); -1 on
  // failure and -2 when the peer closed the session with a close-notify
  // (both record detail error 56). An end of stream without close-notify
  // is a failure (-1) without a line. No session: -1 without a line.
  int ssl_recv(void *buf, int len) noexcept;

  // 0 when the peer certificate's one-line subject and issuer names equal
  // the two texts, -1 otherwise (no session, no peer certificate, a null
  // text).
  int ssl_verify_cert(const char *subject, const char *issuer) const noexcept;

  // Sends a close-notify (its result is not examined) and frees the
  // session; the socket stays open.
  void close() noexcept;
  // Frees the session without sending anything more; a session it used
  // stays resumable.
  void discard() noexcept;

  SSL *native() const noexcept { return ssl_.get(); }

  // A TLS 1.3 client's handshake ends before the server has checked what the
  // client sent last (its certificate): a refusal (a fatal alert such as
  // certificate required, expired or unknown) arrives where the first data
  // would. After a failed ssl_send or ssl_recv on a TLS 1.3 client session
  // that has received no data yet, true when that failure was such an alert
  // (one still waiting on a non-blocking socket is read first, for a failed
  // send): the handshake's failure is then logged as "SSL_connect failed!
  // Error:%s" with the alert's text and recorded as {54, the alert's
  // OpenSSL error, 0}. False, with nothing logged, otherwise.
  bool handshake_refused() noexcept;

  // After ssl_send or ssl_recv returned 0 because the socket would block:
  // true when the session waits for the socket to become readable (also a
  // write in the middle of a renegotiation), false when writable.
  bool wants_read() const noexcept { return want_read_; }

  // ---- Steps of ssl_connect and ssl_accept --------------------------------
  // For a layer that sets the session up itself between the two (the request
  // client: its own context, a host name to send, a session to resume):
  //
  //   attach(ctx, fd, client)   the session object on fd: SSL_new, the
  //                             socket BIO, SSL_MODE_AUTO_RETRY. Same checks,
  //                             lines and detail errors as ssl_connect (a
  //                             server's failures silent). native() is then
  //                             the unconnected session, to configure.
  //   handshake(client)         the handshake of ssl_connect / ssl_accept on
  //                             the caller's blocking socket: when it has a
  //                             receive time-out (SO_RCVTIMEO), the whole
  //                             handshake is bounded by it, run non-blocking
  //                             (the socket is blocking again afterwards);
  //                             without one it blocks as the socket does.
  //   handshake_until(client, deadline)
  //                             the handshake on a non-blocking socket,
  //                             waiting for readiness between its steps
  //                             until deadline (one passed: a zero-time
  //                             wait). The request client's handshake.
  //
  //   prepare(checks)           (a client, between the two) the peer name
  //                             (SNI, the name check), the session to
  //                             resume, and the level handshake holds the
  //                             session to. A name that cannot be used logs
  //                             a line and frees the session.
  //
  // With a level above none, a failed verification, in the handshake or of
  // a resumed session right after it (whose stored verify result and
  // certificate are checked then), logs "certificate verify failed: <OpenSSL's
  // verify text>" and records {57, verify result, 0} instead of 54.
  //
  // The handshakes repeat interrupted system calls (EINTR) and fail at once
  // on any other error. On failure a client session logs ssl_connect's three
  // lines and records {54, the OpenSSL error that stopped the handshake (a
  // peer's alert, say), the socket error}, where a handshake that ran out of
  // time has the timed-out error (ETIMEDOUT, WSAETIMEDOUT) and a peer that
  // closed has 0; the session is freed (native() null) and the thread's last
  // error is that socket error. All return 0 or -1. ssl_connect is attach +
  // (prepare +) handshake.
  int attach(SSL_CTX *ctx, int fd, bool client) noexcept;
  int prepare(const connect_checks &checks) noexcept;
  int handshake(bool client) noexcept;
  int handshake_until(bool client, clock::time_point deadline) noexcept;

  // ---- The handshake one step at a time, for a driver that waits itself ----
  //
  //   handshake_try(client)     runs SSL_connect / SSL_accept on the
  //                             non-blocking socket as far as it goes:
  //                             done (the checks passed), failed (after the
  //                             failure's lines and detail error), or the
  //                             direction to wait for before the next try.
  //   handshake_abandon(client, sys_error, wait_result)
  //                             ends a handshake whose wait failed
  //                             (wait_result < 0) or ran out (0), with
  //                             sys_error the wait's error (the timed-out
  //                             error for a time-out), or that would block
  //                             with no time to wait (wait_result > 0),
  //                             with the failure's lines, reason and detail
  //                             error; -1.
  //
  // handshake_until and handshake are these with the platform's wait.
  enum class handshake_step { done, want_read, want_write, failed };
  handshake_step handshake_try(bool client) noexcept;
  int handshake_abandon(bool client, int sys_error, int wait_result = 1) noexcept;

  // Why the last client handshake or its checks failed, for a caller that
  // reports checks itself (connect_checks::report false): the verify result
  // (X509_V_OK when verification did not fail it), whether no pin matched,
  // and the reason prepare refused the checks (null when it did not). A
  // failed server handshake logs nothing: check_failure() is then the
  // client certificate's verify result, and failure_reason() and
  // step_sys_error() say what else stopped it.
  long check_failure() const noexcept { return check_failure_; }
  bool pin_failure() const noexcept { return pin_failure_; }
  const char *setup_failure() const noexcept { return setup_failure_; }

  // ---- Reads and writes for an event loop ----------------------------------
  // One OpenSSL call each, on a session whose handshake is done and whose
  // socket is non-blocking. Nothing waits, logs or records a detail error,
  // so that a loop driving many sessions reports each in its own words.
  //   done        bytes moved (got / put > 0)
  //   want_read   call again once the socket is readable
  //   want_write  call again once it is writable
  //   closed      the peer closed the session (close-notify, or the end of
  //               the stream)
  //   failed      anything else: failure_reason() tells why
  // A write step may write part of the bytes (SSL_MODE_ENABLE_PARTIAL_WRITE
  // on the session); after want_write it must be repeated with the same
  // bytes, which may have moved (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER).
  enum class io_step { done, want_read, want_write, closed, failed };
  io_step read_step(void *buf, int len, int &got) noexcept;
  io_step write_step(const void *data, int len, int &put) noexcept;
  // After a failed step or server handshake: OpenSSL's reason for it ("peer
  // did not return a certificate"), or the socket's error in words; static,
  // never null.
  const char *failure_reason() const noexcept;
  // The socket error of the last step, 0 when it had none.
  int step_sys_error() const noexcept { return step_sys_error_; }

 private:
  // Maps one call's outcome to a step, keeping what failure_reason needs.
  io_step to_step(int ret, int error, int sys_error) noexcept;
  void verify_failed(long result) noexcept;
  // Keeps the oldest queued error when it is a fatal alert from the peer.
  void note_peer_alert() noexcept;
  // prepare without its line: null, or why the checks cannot be used.
  const char *client_setup(const connect_checks &checks) noexcept;
  // The checks after a successful client handshake.
  bool handshake_done(bool client) noexcept;
  bool check_resumed() noexcept;
  // Runs SSL_connect / SSL_accept until done; waits for readiness until
  // *deadline when there is one, else fails where the socket would block.
  int run_handshake(bool client, const clock::time_point *deadline) noexcept;

  ossl_unique<SSL> ssl_;
  connect_checks checks_;  // set by prepare, for handshake
  int fd_ = -1;
  int handshake_error_ = 0;  // the socket error of the last try that would block
  long check_failure_ = X509_V_OK;
  const char *setup_failure_ = nullptr;
  bool want_read_ = false;
  bool received_ = false;  // application data has been read
  int peer_alert_ = 0;     // the fatal alert a read met, as its OpenSSL error
  bool pin_failure_ = false;
  unsigned long step_error_ = 0;  // the OpenSSL error of the last failed step
  int step_sys_error_ = 0;
};

}  // namespace quillsec

// The handle is the record itself: no extra allocation or indirection.
struct hssl_socket_st final : quillsec::ssl_socket {};
