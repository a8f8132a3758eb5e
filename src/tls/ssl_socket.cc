#include "tls/ssl_socket.h"

#include <openssl/err.h>

#include <cstdint>
#include <cstring>

#include "detail_error.h"
#include "log.h"
#include "platform/platform.h"
#include "tls/openssl_error.h"
#include "tls/socket_bio.h"

namespace quillsec {
namespace {

// What one TLS call on a session came to.
struct io_outcome {
  int ret;        // the call's own result
  int error;      // SSL_get_error for a result <= 0, SSL_ERROR_NONE otherwise
  int sys_error;  // the socket's error during the call, 0 when it had none
};

// The one place where a TLS call meets OpenSSL's error reporting. The
// per-thread error queue is emptied first: SSL_get_error answers from the
// queue before anything else, so an entry left by an earlier failure would
// turn a read that would block into a failure. The socket error is the one
// the BIO saw, not whatever the thread's last error became inside OpenSSL;
// it is also made the thread's last error, for callers that read it next.
//
// OpenSSL 3 reports an end of stream without close-notify as a protocol
// error (SSL_R_UNEXPECTED_EOF_WHILE_READING); with eof_as_syscall it is
// reported as the system-call case with result 0 and an empty queue, as
// earlier versions did.
template <class Call>
io_outcome tls_io(SSL *ssl, bool eof_as_syscall, Call call) noexcept {
  ERR_clear_error();
  BIO *bio = SSL_get_rbio(ssl);
  tls::socket_bio_reset_error(bio);
  io_outcome r{call(ssl), SSL_ERROR_NONE, 0};
  if (r.ret > 0) return r;
  r.error = SSL_get_error(ssl, r.ret);
  r.sys_error = tls::socket_bio_error(bio);
  if (eof_as_syscall && r.error == SSL_ERROR_SSL) {
    const unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      r.error = SSL_ERROR_SYSCALL;
      r.ret = 0;
    }
  }
  platform::set_last_error(r.sys_error);
  return r;
}

// The reason of a failed TLS read or write (what: "TLS read"), in words; e
// is the oldest error OpenSSL queued for it (0 for none).
void note_io_reason(const char *what, const io_outcome &r, unsigned long e) noexcept {
  char text[256];
  if (r.error == SSL_ERROR_ZERO_RETURN) {
    QS_REASON(cause, "the peer closed the TLS session");
  } else if (e != 0) {
    const char *why = ERR_reason_error_string(e);
    QS_REASON(cause, "%s failed: %s", what, why != nullptr ? why : tls::unknown_error_text);
  } else if (r.sys_error != 0) {
    QS_REASON(cause, "%s failed: %s", what, platform::error_text(r.sys_error, text, sizeof text));
  } else if (r.error == SSL_ERROR_SYSCALL) {
    QS_REASON(cause, "the peer closed the connection");
  } else {
    QS_REASON(cause, "%s failed: SSL error %d", what, r.error);
  }
}

// The reason of a failed handshake, in words: its time-out, the refusal
// OpenSSL queued (a peer's alert, a protocol error), the socket's error, or
// the peer's close.
void note_handshake_reason(bool timed_out, bool wait_failed, const io_outcome &r) noexcept {
  char text[256];
  const unsigned long e = ERR_peek_error();
  if (timed_out) {
    QS_REASON(cause, "the TLS handshake timed out");
  } else if (wait_failed) {
    QS_REASON(cause, "waiting for the TLS handshake failed: %s",
              platform::error_text(r.sys_error, text, sizeof text));
  } else if (e != 0) {
    const char *why = ERR_reason_error_string(e);
    QS_REASON(cause, "TLS handshake failed: %s", why != nullptr ? why : tls::unknown_error_text);
  } else if (r.sys_error != 0) {
    QS_REASON(cause, "TLS handshake failed: %s",
              platform::error_text(r.sys_error, text, sizeof text));
  } else {
    QS_REASON(cause, "the peer closed the connection during the TLS handshake");
  }
}

}  // namespace

int ssl_socket::attach(SSL_CTX *ctx, int fd, bool client) noexcept {
  const char *const fn = client ? "ssl_socket::ssl_connect" : "ssl_socket::ssl_accept";
  if (ctx == nullptr || ssl_ != nullptr || fd < 1) {
    if (client) {
      QS_LOG_ERROR(fn, "ssl_connect parameter error");
    } else {
      QS_LOG_ERROR(fn, "ssl_accept parameter error");
    }
    return -1;
  }

  ERR_clear_error();
  ossl_unique<SSL> ssl(SSL_new(ctx));
  if (ssl == nullptr) {
    if (client) {
      QS_LOG_ERROR(fn, "SSL_new failed! Error:%s", tls::take_reason());
      set_detail_error(detail_ssl_new, tls::take_error(), platform::last_error());
    }
    ERR_clear_error();
    return -1;
  }
  SSL_set_mode(ssl.get(), SSL_MODE_AUTO_RETRY);

  // The socket is attached through a BIO of our own rather than
  // SSL_set_fd, so that sends never raise SIGPIPE.
  ERR_clear_error();
  BIO *bio = tls::new_socket_bio(fd);
  if (bio == nullptr) {
    if (client) {
      QS_LOG_ERROR(fn, "SSL_set_fd failed! Error:%s", tls::take_reason());
      set_detail_error(detail_set_fd, tls::take_error(), platform::last_error());
    }
    ERR_clear_error();
    return -1;
  }
  SSL_set_bio(ssl.get(), bio, bio);
  ssl_ = std::move(ssl);
  fd_ = fd;
  checks_ = connect_checks{};
  received_ = false;
  peer_alert_ = 0;
  check_failure_ = X509_V_OK;
  setup_failure_ = nullptr;
  pin_failure_ = false;
  return 0;
}

int ssl_socket::prepare(const connect_checks &checks) noexcept {
  if (ssl_ == nullptr) return -1;
  if (const char *why = client_setup(checks)) {
    if (checks.report) {
      QS_LOG_ERROR("ssl_socket::ssl_connect", "peer name \"%s\" cannot be used: %s",
                   checks.peer_name, why);
    }
    ssl_.reset();
    setup_failure_ = why;
    return -1;
  }
  return 0;
}

namespace {

// The ex_data slot of a client SSL that points at its session sink. Made
// once and never freed (an index is a process-wide number, not an object).
int sink_index() noexcept {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

int deliver_session(SSL *ssl, SSL_SESSION *session) noexcept {
  const int index = sink_index();
  const auto *sink =
      index >= 0 ? static_cast<const session_sink *>(SSL_get_ex_data(ssl, index)) : nullptr;
  if (sink == nullptr || sink->take == nullptr) return 0;
  return sink->take(sink->arg, session) ? 1 : 0;
}

const char *ssl_socket::client_setup(const connect_checks &checks) noexcept {
  checks_ = checks;
  if (checks.sessions.take != nullptr) {
    const int index = sink_index();
    if (index < 0 || SSL_set_ex_data(ssl_.get(), index, &checks_.sessions) != 1) {
      ERR_clear_error();
      return "no room for the request's record";
    }
  }
  if (checks.peer_name != nullptr) {
    if (const char *why = tls::set_peer_name(ssl_.get(), checks.peer_name, checks.level)) {
      ERR_clear_error();
      return why;
    }
  }
  if (checks.session != nullptr && SSL_set_session(ssl_.get(), checks.session) != 1) {
    // Not resuming is no failure: the handshake is then a full one.
    ERR_clear_error();
  }
  return nullptr;
}

void ssl_socket::verify_failed(long result) noexcept {
  QS_LOG_VERDICT("ssl_socket::ssl_connect", "certificate verify failed: %s",
                 tls::verify_text(result));
  set_detail_error(detail_verify, static_cast<int>(result), 0);
  ERR_clear_error();
}

ssl_socket::handshake_step ssl_socket::handshake_try(bool client) noexcept {
  SSL *ssl = ssl_.get();
  if (ssl == nullptr) return handshake_step::failed;
  BIO *bio = SSL_get_rbio(ssl);
  // An interrupted receive is repeated like one that would block.
  tls::socket_bio_retry_interrupted(bio, true);
  for (;;) {
    const io_outcome r = tls_io(ssl, false, client ? SSL_connect : SSL_accept);
    if (r.ret == 1) {
      tls::socket_bio_retry_interrupted(bio, false);
      return handshake_done(client) ? handshake_step::done : handshake_step::failed;
    }
    const bool want_read = r.error == SSL_ERROR_WANT_READ;
    if (want_read || r.error == SSL_ERROR_WANT_WRITE) {
      if (platform::is_interrupted(r.sys_error)) continue;
      handshake_error_ = r.sys_error;
      return want_read ? handshake_step::want_read : handshake_step::want_write;
    }
    handshake_abandon(client, r.sys_error);
    return handshake_step::failed;
  }
}

bool ssl_socket::handshake_done(bool client) noexcept {
  SSL *ssl = ssl_.get();
  check_failure_ = X509_V_OK;
  pin_failure_ = false;
  if (!client) return true;
  if (checks_.level != tls::verify_level::none && !check_resumed()) return false;
  // The key is checked in the certificate the session holds, so that a
  // resumed session is checked as well.
  if (checks_.pins != nullptr && !checks_.pins->empty() && !checks_.pins->matches_peer(ssl)) {
    pin_failure_ = true;
    return false;
  }
  return true;
}

bool ssl_socket::check_resumed() noexcept {
  SSL *ssl = ssl_.get();
  // A resumed session skipped verification: its stored result and
  // certificate are checked here.
  const long verified = tls::check_session(ssl, checks_.level, checks_.peer_name);
  if (verified != X509_V_OK) {
    check_failure_ = verified;
    if (checks_.report) {
      verify_failed(verified);
      ssl_.reset();
    }
    return false;
  }
  return true;
}

int ssl_socket::handshake_abandon(bool client, int sys_error, int wait_result) noexcept {
  static constexpr const char *fn = "ssl_socket::ssl_connect";
  SSL *ssl = ssl_.get();
  if (ssl == nullptr) return -1;
  tls::socket_bio_retry_interrupted(SSL_get_rbio(ssl), false);
  io_outcome r{};
  r.sys_error = sys_error;
  note_handshake_reason(wait_result == 0, wait_result < 0, r);
  if (client) {
    // Without verification OpenSSL still records a result it ignored.
    const long verified =
        checks_.level != tls::verify_level::none ? tls::verify_result(ssl) : X509_V_OK;
    check_failure_ = verified;
    QS_LOG_ERROR(fn, "SSL_connect failed. Error:%s", SSL_state_string(ssl));
    // The oldest entry is the reason the handshake stopped (a peer's alert,
    // a protocol error): its text goes in the line, its code in the detail
    // error.
    const int refusal = static_cast<int>(static_cast<std::uint32_t>(ERR_peek_error()));
    QS_LOG_ERROR(fn, "SSL_connect failed! Error:%s", tls::take_reason());
    if (verified != X509_V_OK && checks_.report) {
      verify_failed(verified);
    } else {
      QS_LOG_ERROR(fn, "SSL_connect failed! socket err:%d", sys_error);
      set_detail_error(detail_ssl_connect, refusal, sys_error);
    }
  } else {
    // A server's caller reports the failure in its own words.
    step_error_ = ERR_peek_error();
    step_sys_error_ = sys_error;
    check_failure_ = tls::verify_result(ssl);
  }
  ERR_clear_error();
  ssl_.reset();
  platform::set_last_error(sys_error);
  return -1;
}

int ssl_socket::run_handshake(bool client, const clock::time_point *deadline) noexcept {
  for (;;) {
    const handshake_step step = handshake_try(client);
    if (step == handshake_step::done) return 0;
    if (step == handshake_step::failed) return -1;
    // A socket that would block, with no time to wait for it, fails.
    if (deadline == nullptr) return handshake_abandon(client, handshake_error_);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
    const int ms = left.count() <= 0           ? 0
                   : left.count() > 0x7FFFFFFF ? 0x7FFFFFFF
                                               : static_cast<int>(left.count());
    bool ready = false;
    const int w = platform::wait_ready(
        fd_,
        step == handshake_step::want_read ? platform::direction::read : platform::direction::write,
        ms, ready);
    // A time-out reads as one (the wait set the timed-out error).
    if (w <= 0) return handshake_abandon(client, platform::last_error(), w);
  }
}

int ssl_socket::handshake(bool client) noexcept {
  if (ssl_ == nullptr) return -1;
  // A receive time-out on the caller's socket bounds the whole handshake,
  // which then runs non-blocking (a blocking one would give each read that
  // time afresh, and fail on the first signal). Without one, it blocks as
  // the caller's socket does.
  const int ms = platform::recv_timeout_ms(fd_);
  if (ms <= 0) return run_handshake(client, nullptr);
  const bool was_nonblocking = platform::is_nonblocking(fd_);
  if (!was_nonblocking) platform::set_nonblocking(fd_, true);
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(ms);
  const int r = run_handshake(client, &deadline);
  if (!was_nonblocking) {
    const int saved = platform::last_error();
    platform::set_nonblocking(fd_, false);
    platform::set_last_error(saved);
  }
  return r;
}

int ssl_socket::handshake_until(bool client, clock::time_point deadline) noexcept {
  if (ssl_ == nullptr) return -1;
  return run_handshake(client, &deadline);
}

int ssl_socket::ssl_connect(SSL_CTX *ctx, int fd) noexcept {
  if (attach(ctx, fd, true) != 0) return -1;
  return handshake(true);
}

int ssl_socket::ssl_connect(SSL_CTX *ctx, int fd, const connect_checks &checks) noexcept {
  if (attach(ctx, fd, true) != 0 || prepare(checks) != 0) return -1;
  return handshake(true);
}

int ssl_socket::ssl_accept(SSL_CTX *ctx, int fd) noexcept {
  if (attach(ctx, fd, false) != 0) return -1;
  return handshake(false);
}

int ssl_socket::ssl_send(const void *data, int len) noexcept {
  static constexpr const char *fn = "ssl_socket::ssl_send";
  if (ssl_ == nullptr) return -1;
  if (data == nullptr || len <= 0) {
    QS_LOG_ERROR(fn, "ssl_send parameter error");
    return -1;
  }
  const io_outcome r =
      tls_io(ssl_.get(), true, [&](SSL *s) noexcept { return SSL_write(s, data, len); });
  if (r.ret >= 0) {
    ERR_clear_error();
    return r.ret;
  }
  const unsigned long queued = ERR_peek_error();
  ERR_clear_error();
  // Either want is a retry, which logs and records nothing: a write in the
  // middle of a renegotiation waits for the peer's handshake bytes.
  if (r.error == SSL_ERROR_WANT_WRITE || r.error == SSL_ERROR_WANT_READ) {
    want_read_ = r.error == SSL_ERROR_WANT_READ;
    return 0;
  }
  QS_LOG_ERROR(fn, "SSL_write Error. SSL error:%d", r.error);
  note_io_reason("TLS write", r, queued);
  set_detail_error(detail_ssl_write, r.error, r.sys_error);
  return -1;
}

int ssl_socket::ssl_recv(void *buf, int len) noexcept {
  static constexpr const char *fn = "ssl_socket::ssl_recv";
  if (ssl_ == nullptr) return -1;
  if (buf == nullptr || len <= 0) {
    QS_LOG_ERROR(fn, "ssl_recv parameter error");
    return -1;
  }
  const io_outcome r =
      tls_io(ssl_.get(), true, [&](SSL *s) noexcept { return SSL_read(s, buf, len); });
  if (r.ret > 0) {
    received_ = true;
    return r.ret;
  }
  const unsigned long queued = ERR_peek_error();
  if (r.error == SSL_ERROR_SSL) note_peer_alert();

  int result = -1;
  switch (r.error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A retry either way: nothing to read yet, or a reply the session owes
      // the peer (a key update) that the socket cannot take now.
      want_read_ = r.error == SSL_ERROR_WANT_READ;
      ERR_clear_error();
      return 0;
    case SSL_ERROR_SYSCALL:
      if (r.ret == -1 && ERR_get_error() == 0) {
        const int s2 = r.sys_error;
        if (platform::is_interrupted(s2) || platform::is_would_block(s2)) {
          ERR_clear_error();
          return 0;  // a retry: no line
        }
        QS_LOG_ERROR(fn, "ret == -1 && ERR_get_error() == 0. syserr:%d", s2);
      }
      break;
    case SSL_ERROR_ZERO_RETURN:
      QS_LOG_ERROR(fn, "SSL_read Error.SSL_read return:%d, SSL error:%d", r.ret, r.error);
      result = -2;
      break;
    default:
      QS_LOG_ERROR(fn, "SSL_read Error.SSL_read return:%d, SSL error:%d", r.ret, r.error);
      break;
  }
  note_io_reason("TLS read", r, queued);
  set_detail_error(detail_ssl_read, tls::take_error(), r.sys_error);
  ERR_clear_error();
  return result;
}

void ssl_socket::note_peer_alert() noexcept {
  // A fatal alert received from the peer is queued with the reason
  // SSL_AD_REASON_OFFSET + its description (one sent by us has the cause).
  const unsigned long e = ERR_peek_error();
  const int reason = ERR_GET_REASON(e);
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
      reason < SSL_AD_REASON_OFFSET + 256) {
    peer_alert_ = static_cast<int>(static_cast<std::uint32_t>(e));
  }
}

bool ssl_socket::handshake_refused() noexcept {
  SSL *ssl = ssl_.get();
  if (ssl == nullptr || received_ || SSL_is_server(ssl) == 1 ||
      SSL_version(ssl) != TLS1_3_VERSION) {
    return false;
  }
  if (peer_alert_ == 0 && platform::is_nonblocking(fd_)) {
    // A send that failed (the peer closed after its alert) left the alert
    // unread: a peek processes a waiting record without taking any data.
    const int saved = platform::last_error();
    unsigned char b = 0;
    const io_outcome r = tls_io(ssl, true, [&](SSL *s) noexcept { return SSL_peek(s, &b, 1); });
    if (r.ret > 0) received_ = true;
    if (r.error == SSL_ERROR_SSL) note_peer_alert();
    ERR_clear_error();
    platform::set_last_error(saved);
  }
  if (received_ || peer_alert_ == 0) return false;
  const auto e = static_cast<unsigned long>(static_cast<std::uint32_t>(peer_alert_));
  const char *text = ERR_reason_error_string(e);
  if (text == nullptr) text = tls::unknown_error_text;
  QS_LOG_ERROR("ssl_socket::ssl_connect", "SSL_connect failed! Error:%s", text);
  // The peer's verdict on the handshake outranks the failed read's cause.
  QS_REASON(verdict, "TLS handshake failed: %s", text);
  set_detail_error(detail_ssl_connect, peer_alert_, 0);
  return true;
}

int ssl_socket::ssl_verify_cert(const char *subject, const char *issuer) const noexcept {
  if (ssl_ == nullptr || subject == nullptr || issuer == nullptr) return -1;
  ossl_unique<X509> cert(SSL_get1_peer_certificate(ssl_.get()));
  if (cert == nullptr) return -1;
  // One-line names in 256-byte buffers: longer names are cut at 255
  // characters.
  char subject_text[256];
  char issuer_text[256];
  const bool named = X509_NAME_oneline(X509_get_subject_name(cert.get()), subject_text,
                                       sizeof subject_text) != nullptr &&
                     X509_NAME_oneline(X509_get_issuer_name(cert.get()), issuer_text,
                                       sizeof issuer_text) != nullptr;
  cert.reset();
  ERR_clear_error();
  if (!named) return -1;
  return std::strcmp(subject, subject_text) == 0 && std::strcmp(issuer, issuer_text) == 0 ? 0 : -1;
}

void ssl_socket::discard() noexcept {
  if (ssl_ == nullptr) return;
  // Marked as shut down, so that freeing it does not make its session
  // unresumable; nothing goes to the peer.
  SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  ssl_.reset();
}

ssl_socket::io_step ssl_socket::to_step(int ret, int error, int sys_error) noexcept {
  step_sys_error_ = sys_error;
  step_error_ = 0;
  if (ret > 0) return io_step::done;
  io_step result = io_step::failed;
  switch (error) {
    case SSL_ERROR_WANT_READ:
      result = io_step::want_read;
      break;
    case SSL_ERROR_WANT_WRITE:
      result = io_step::want_write;
      break;
    case SSL_ERROR_ZERO_RETURN:
      result = io_step::closed;
      break;
    case SSL_ERROR_SYSCALL:
      // An interrupted call is one to repeat; an end of stream (result 0,
      // nothing queued, no socket error) is the peer's close.
      if (platform::is_interrupted(sys_error) || platform::is_would_block(sys_error)) {
        result = want_read_ ? io_step::want_read : io_step::want_write;
      } else if (sys_error == 0 && ERR_peek_error() == 0) {
        result = io_step::closed;
      }
      break;
    default:
      break;
  }
  if (result == io_step::failed) step_error_ = ERR_peek_error();
  ERR_clear_error();
  return result;
}

ssl_socket::io_step ssl_socket::read_step(void *buf, int len, int &got) noexcept {
  got = 0;
  if (ssl_ == nullptr || buf == nullptr || len <= 0) return io_step::failed;
  const io_outcome r =
      tls_io(ssl_.get(), true, [&](SSL *s) noexcept { return SSL_read(s, buf, len); });
  want_read_ = true;
  if (r.ret > 0) got = r.ret;
  return to_step(r.ret, r.error, r.sys_error);
}

ssl_socket::io_step ssl_socket::write_step(const void *data, int len, int &put) noexcept {
  put = 0;
  if (ssl_ == nullptr || data == nullptr || len <= 0) return io_step::failed;
  const io_outcome r =
      tls_io(ssl_.get(), true, [&](SSL *s) noexcept { return SSL_write(s, data, len); });
  want_read_ = false;
  if (r.ret > 0) put = r.ret;
  return to_step(r.ret, r.error, r.sys_error);
}

const char *ssl_socket::failure_reason() const noexcept {
  if (step_error_ != 0) {
    const char *text = ERR_reason_error_string(step_error_);
    return text != nullptr ? text : tls::unknown_error_text;
  }
  if (step_sys_error_ != 0) return "the connection failed";
  return tls::no_error_text;
}

void ssl_socket::close() noexcept {
  if (ssl_ == nullptr) return;
  // The close-notify is best effort; whatever it meets stays inside.
  const int saved = platform::last_error();
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ssl_.reset();
  ERR_clear_error();
  platform::set_last_error(saved);
}

}  // namespace quillsec
