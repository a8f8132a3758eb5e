// One TLS session on a TCP socket that the caller has connected or accepted
// and still owns. The socket is never closed here.
#pragma once

#include <openssl/ssl.h>

#include "ossl.h"
#include "quillsec.h"

namespace quillsec {

class ssl_socket {
 public:
  ssl_socket() = default;
  ssl_socket(const ssl_socket &) = delete;
  ssl_socket &operator=(const ssl_socket &) = delete;

  // Opens the session as a client and runs the handshake on the (blocking)
  // socket fd. Returns 0, or -1 after logging and recording the detail
  // error (52 SSL_new, 53 attaching the socket, 54 the handshake); a null
  // ctx, an open session or fd < 1 log "ssl_connect parameter error".
  int ssl_connect(SSL_CTX *ctx, int fd) noexcept;

  // The same as a server; failures other than the parameter checks are
  // silent and leave the detail error as it was.
  int ssl_accept(SSL_CTX *ctx, int fd) noexcept;

  // Writes len bytes. Returns the bytes written (> 0); 0 when nothing was
  // written and the same write must be repeated (the socket would block);
  // -1 on failure (detail error 55). No session: -1 without a line.
  int ssl_send(const void *data, int len) noexcept;

  // Reads up to len bytes. Returns the bytes read (> 0); 0 when nothing can
  // be read now (would block or interrupted; nothing recorded); -1 on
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

  SSL *native() const noexcept { return ssl_.get(); }

  // ---- Steps of ssl_connect and ssl_accept --------------------------------
  // For a layer that sets the session up itself between the two (the request
  // client: its own context, a host name to send, a session to resume):
  //
  //   attach(ctx, fd, client)   the session object on fd: SSL_new, the
  //                             socket BIO, SSL_MODE_AUTO_RETRY. Same checks,
  //                             lines and detail errors as ssl_connect (a
  //                             server's failures silent). native() is then
  //                             the unconnected session, to configure.
  //   handshake(client)         the handshake on it; on failure the lines
  //                             and detail error of ssl_connect (54), and
  //                             the session is freed (native() null).
  //
  // Both return 0 or -1. ssl_connect is attach + handshake.
  int attach(SSL_CTX *ctx, int fd, bool client) noexcept;
  int handshake(bool client) noexcept;

 private:
  ossl_unique<SSL> ssl_;
};

}  // namespace quillsec

// The handle is the record itself: no extra allocation or indirection.
struct hssl_socket_st final : quillsec::ssl_socket {};
