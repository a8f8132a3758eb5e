// The exported functions of the TLS channel: check the handle, call the
// class, map its result.
#include <memory>
#include <new>

#include "detail_error.h"
#include "log.h"
#include "platform/platform.h"
#include "quillsec.h"
#include "tls/ssl_ctx.h"
#include "tls/ssl_socket.h"

// The record passes to the caller, who ends it with ssl_destroy. Null comes back only when the
// allocation fails, and this function then adds no line and no detail error.
extern "C" QUILLSEC_API hssl_ctx ssl_create(unsigned int type) noexcept {
  QS_PUBLIC_CALL("ssl_create");
  auto *ctx = new (std::nothrow) hssl_ctx_st;
  if (ctx == nullptr) return nullptr;
  // A failure is logged and recorded; the record is returned without a
  // context and every later use of it fails.
  ctx->ssl_create(type);
  return ctx;
}

extern "C" QUILLSEC_API int ssl_destroy(hssl_ctx ctx) noexcept {
  QS_PUBLIC_CALL("ssl_destroy");
  if (ctx == nullptr) {
    QS_LOG_ERROR("ssl_destroy", "ssl_destroy parameter error");
    return -1;
  }
  // The handle is gone after this and must not be passed to any function again, ssl_destroy
  // included.
  delete ctx;
  return 0;
}

extern "C" QUILLSEC_API int ssl_set_cert(hssl_ctx ctx, const char *cert_file, int cert_type,
                                         const char *key_file, int key_type) noexcept {
  QS_PUBLIC_CALL("ssl_set_cert");
  if (ctx == nullptr) {
    QS_LOG_ERROR("ssl_set_cert", "ssl_set_cert parameter error");
    return -1;
  }
  return ctx->ssl_set_cert(cert_file, cert_type, key_file, key_type);
}

// On success the caller owns the returned session and ends it with ssl_close. The socket stays the
// caller's on every path, so after a null result fd is still the caller's to close.
extern "C" QUILLSEC_API hssl_socket ssl_connect(hssl_ctx ctx, int fd) noexcept {
  QS_PUBLIC_CALL("ssl_connect");
  if (ctx == nullptr) {
    QS_LOG_ERROR("ssl_connect", "parameter error. hssl_ctx = NULL");
    return nullptr;
  }
  auto *session = new (std::nothrow) hssl_socket_st;
  if (session == nullptr) {
    quillsec::set_detail_error(quillsec::detail_alloc, 0, quillsec::platform::last_error());
    return nullptr;
  }
  // The context's verify level holds (none unless ssl_set_verify was
  // called): at level 2 the handshake fails, as there is no name to check.
  quillsec::connect_checks checks;
  // The other checks keep their defaults. With report left true, a failed check is logged and
  // recorded inside the class, so nothing is added here on failure.
  checks.level = ctx->verify_level();
  if (session->ssl_connect(ctx->native(), fd, checks) != 0) {
    delete session;
    return nullptr;
  }
  return session;
}

extern "C" QUILLSEC_API int ssl_set_verify(hssl_ctx ctx, const char *ca_file, const char *ca_dir,
                                           int level) noexcept {
  QS_PUBLIC_CALL("ssl_set_verify");
  if (ctx == nullptr) {
    QS_LOG_ERROR("ssl_set_verify", "ssl_set_verify parameter error");
    return -1;
  }
  // Client connections copy the level through verify_level() as they open, so a new level has to
  // be set before the ssl_connect or ssl_connect_host call it is meant for.
  return ctx->ssl_set_verify(ca_file, ca_dir, level);
}

// Works as ssl_connect does, with a name to check at level 2. At levels 0 and 1 a DNS name is
// still sent as SNI, but the certificate is not compared with it.
extern "C" QUILLSEC_API hssl_socket ssl_connect_host(hssl_ctx ctx, int fd,
                                                     const char *peer_name) noexcept {
  QS_PUBLIC_CALL("ssl_connect_host");
  if (ctx == nullptr || peer_name == nullptr || *peer_name == '\0') {
    QS_LOG_ERROR("ssl_connect_host", "ssl_connect_host parameter error");
    return nullptr;
  }
  // The unique_ptr frees the record on each early return; release() at the end hands it to the
  // caller.
  std::unique_ptr<hssl_socket_st> session(new (std::nothrow) hssl_socket_st);
  if (session == nullptr) {
    quillsec::set_detail_error(quillsec::detail_alloc, 0, quillsec::platform::last_error());
    return nullptr;
  }
  quillsec::connect_checks checks;
  checks.level = ctx->verify_level();
  // Borrowed, not copied: the handshake is over before this function returns, so the caller's text
  // need not outlive the call.
  checks.peer_name = peer_name;
  if (session->ssl_connect(ctx->native(), fd, checks) != 0) return nullptr;
  return session.release();
}

extern "C" QUILLSEC_API hssl_socket ssl_accept(hssl_ctx ctx, int fd) noexcept {
  QS_PUBLIC_CALL("ssl_accept");
  if (ctx == nullptr) {
    QS_LOG_ERROR("ssl_accept", "ssl_accept parameter error");
    return nullptr;
  }
  std::unique_ptr<hssl_socket_st> session(new (std::nothrow) hssl_socket_st);
  // No detail error is recorded here, in contrast to the client functions: a server's failures
  // other than parameter checks leave it as it was.
  if (session == nullptr) return nullptr;
  if (session->ssl_accept(ctx->native(), fd) != 0) return nullptr;
  return session.release();
}

extern "C" QUILLSEC_API int ssl_send(hssl_socket session, const unsigned char *data,
                                     int len) noexcept {
  QS_PUBLIC_CALL("ssl_send");
  if (session == nullptr) {
    QS_LOG_ERROR("ssl_send", "ssl_send parameter error");
    return -1;
  }
  const int n = session->ssl_send(data, len);
  // A 0 passes through and is no failure: nothing was written, and the same bytes must be sent
  // again.
  return n < 0 ? -1 : n;
}

extern "C" QUILLSEC_API int ssl_recv(hssl_socket session, unsigned char *buf, int len) noexcept {
  QS_PUBLIC_CALL("ssl_recv");
  if (session == nullptr) {
    QS_LOG_ERROR("ssl_recv", "ssl_recv parameter error");
    return -1;
  }
  const int n = session->ssl_recv(buf, len);
  // The class's -2 (the peer sent a close-notify) becomes -1 here, so the return value alone does
  // not tell an orderly end from a failure. 12 stays 12 and 0, nothing to read yet, stays 0.
  return n < 0 ? -1 : n;
}

extern "C" QUILLSEC_API int ssl_close(hssl_socket session) noexcept {
  QS_PUBLIC_CALL("ssl_close");
  if (session == nullptr) {
    QS_LOG_ERROR("ssl_close", "ssl_close parameter error");
    return -1;
  }
  // The close-notify goes out here, while the session still exists; only then is the record
  // deleted. The caller still has to close the socket.
  session->close();
  delete session;
  return 0;
}

extern "C" QUILLSEC_API int ssl_verify_cert(hssl_socket session, const char *subject,
                                            const char *issuer) noexcept {
  QS_PUBLIC_CALL("ssl_verify_cert");
  if (session == nullptr) {
    QS_LOG_ERROR("ssl_verify_cert", "ssl_verify_cert parameter error");
    return -1;
  }
  // Compares two name texts and nothing else. Whether the certificate was signed by a trusted CA
  // is a matter for the verify level, not for this call.
  return session->ssl_verify_cert(subject, issuer);
}
