// The exported functions of the frame server: check the handle, call the
// class, map its result.
#include <new>

#include "log.h"
#include "quillsec.h"
#include "server/ssl_server.h"

namespace {

// A null handle: the parameter-error line under the function's name.
bool missing(const void *p, const char *fn, const char *line) noexcept {
  // Returns true for a null handle, after logging line under fn, so that a caller can return -1 at
  // once and need not log anything itself.
  if (p != nullptr) return false;
  QS_LOG_ERROR(fn, "%s", line);
  return true;
}

}  // namespace

// Returns null when the memory for the handle cannot be had; the caller owns the handle and gives
// it back through ssl_server_free.
extern "C" QUILLSEC_API hssl_server ssl_server_new(void) noexcept {
  QS_PUBLIC_CALL("ssl_server_new");
  return new (std::nothrow) hssl_server_st;
}

// user is not looked at here: the loop passes it on to h with each request.
extern "C" QUILLSEC_API int ssl_server_set_handler(hssl_server s, ssl_server_handler h,
                                                   void *user) noexcept {
  QS_PUBLIC_CALL("ssl_server_set_handler");
  if (missing(s, "ssl_server_set_handler", "ssl_server_set_handler parameter error")) return -1;
  return s->set_handler(h, user);
}

// Only the handle is checked here; what becomes of a null or short key is for the class to decide.
extern "C" QUILLSEC_API int ssl_server_set_key(hssl_server s, const char *key) noexcept {
  QS_PUBLIC_CALL("ssl_server_set_key");
  if (missing(s, "ssl_server_set_key", "ssl_server_set_key parameter error")) return -1;
  return s->set_key(key);
}

// A negative mode makes the loop answer each request the way it came, encrypted or plain; 0 and
// above force that mode on every reply.
extern "C" QUILLSEC_API int ssl_server_set_reply_mode(hssl_server s, int mode) noexcept {
  QS_PUBLIC_CALL("ssl_server_set_reply_mode");
  if (missing(s, "ssl_server_set_reply_mode", "ssl_server_set_reply_mode parameter error")) {
    return -1;
  }
  return s->set_reply_mode(mode);
}

extern "C" QUILLSEC_API int ssl_server_set_tls(hssl_server s, const char *cert_file,
                                               const char *key_file,
                                               const char *passphrase) noexcept {
  QS_PUBLIC_CALL("ssl_server_set_tls");
  if (missing(s, "ssl_server_set_tls", "ssl_server_set_tls parameter error")) return -1;
  return s->set_tls(cert_file, key_file, passphrase);
}

// required is a C truth value: any number but 0 counts as true.
extern "C" QUILLSEC_API int ssl_server_set_client_ca(hssl_server s, const char *ca_file,
                                                     int required) noexcept {
  QS_PUBLIC_CALL("ssl_server_set_client_ca");
  if (missing(s, "ssl_server_set_client_ca", "ssl_server_set_client_ca parameter error")) {
    return -1;
  }
  return s->set_client_ca(ca_file, required != 0);
}

extern "C" QUILLSEC_API int ssl_server_set_limits(hssl_server s, int max_connections,
                                                  int frame_timeout_ms,
                                                  int idle_timeout_ms) noexcept {
  QS_PUBLIC_CALL("ssl_server_set_limits");
  if (missing(s, "ssl_server_set_limits", "ssl_server_set_limits parameter error")) return -1;
  return s->set_limits(max_connections, frame_timeout_ms, idle_timeout_ms);
}

extern "C" QUILLSEC_API int ssl_server_listen(hssl_server s, const char *address, unsigned int port,
                                              int threads) noexcept {
  QS_PUBLIC_CALL("ssl_server_listen");
  if (missing(s, "ssl_server_listen", "ssl_server_listen parameter error")) return -1;
  return s->listen(address, port, threads);
}

// Port 0 stands for a null handle, and nothing is logged for it.
extern "C" QUILLSEC_API unsigned int ssl_server_port(hssl_server s) noexcept {
  return s != nullptr ? s->port() : 0;
}

// Both pointers are checked before reply is dereferenced. A null one gives -1 without a log line,
// unlike the setters above.
extern "C" QUILLSEC_API int ssl_server_reply(hssl_server s, unsigned long long token,
                                             const ssl_msg *reply) noexcept {
  if (s == nullptr || reply == nullptr) return -1;
  return s->reply(token, *reply);
}

// On -1 out has not been written, so the caller must not read it.
extern "C" QUILLSEC_API int ssl_server_get_stats(hssl_server s, ssl_server_stats *out) noexcept {
  if (s == nullptr || out == nullptr) return -1;
  s->stats(*out);
  return 0;
}

extern "C" QUILLSEC_API int ssl_server_stop(hssl_server s, int grace_ms) noexcept {
  QS_PUBLIC_CALL("ssl_server_stop");
  if (missing(s, "ssl_server_stop", "ssl_server_stop parameter error")) return -1;
  return s->stop(grace_ms);
}

// Deleting null does nothing, so a null handle may be passed; any other handle is gone afterwards
// and must not be used again.
extern "C" QUILLSEC_API void ssl_server_free(hssl_server s) noexcept {
  delete s;
}
