// The client handle's exported functions: argument checks, then the handle.
#include <openssl/x509v3.h>

#include <new>

#include "client/ssl_client.h"
#include "log.h"
#include "quillsec.h"
#include "send_result.h"
#include "tls/trust.h"

namespace quillsec {
namespace {

// Null when name can be a peer name ("" restores the default), else why not.
const char *peer_name_problem(const char *name) noexcept {
  // Empty names and IP literals return before the loop, because the loop would refuse the ":" of
  // an address such as "::1".
  if (*name == '\0' || tls::is_ip_literal(name)) return nullptr;
  // The ranges are written out so that the locale plays no part. "example.com:443" is refused for
  // its ":", "*.example.com" for its "*", and a UTF-8 name for its first byte above 0x7F.
  for (const char *p = name; *p != '\0'; ++p) {
    const char ch = *p;
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
    if (!ok) {
      return "the peer name holds a character other than a letter, a digit, \"-\", \"_\" "
             "and \".\"";
    }
  }
  // dns only gives dns_peer_name room to write in and is gone on return, so the text passed back
  // must not point into it.
  tls::dns_name_buffer dns;
  return tls::dns_peer_name(name, dns);
}

// OpenSSL works out a certificate's extensions on its first use and keeps
// them in the certificate; done here, before the store is shared, so that
// requests on many threads only read them.
void warm_certificates(X509_STORE *store) noexcept {
  if (store == nullptr) return;
  STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
  // A store can hold CRLs beside certificates, and X509_OBJECT_get0_X509 gives null for those.
  // Only objects already in the store are reached, not ones that a lookup adds later.
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      // Purpose -1 asks for no check at all: the call just works out and keeps the extensions, so
      // its result is ignored.
      X509_check_purpose(cert, -1, 0);
    }
  }
}

// A setter's last step: publish the change, or fail as out of memory.
template <class Change>
int apply(hssl_client c, const char *func, Change change) noexcept {
  // change refers to the setter's locals and may move from them, so it has to run before update
  // returns and no more than once. This function is noexcept, so an exception from change, such as
  // a failed string copy, has to become false inside update.
  if (c->update(change)) return 0;
  QS_LOG_ERROR(func, "Failed to allocate memory");
  return -1;
}

}  // namespace
}  // namespace quillsec

using quillsec::apply;

// An exception must not leave a C function, so whatever new or the constructor throws ends as
// null.
extern "C" QUILLSEC_API hssl_client ssl_client_new(void) noexcept {
  QS_PUBLIC_CALL("ssl_client_new");
  try {
    return new hssl_client_st();
  } catch (...) {
    QS_LOG_ERROR("ssl_client_new", "Failed to allocate memory");
    return nullptr;
  }
}

// delete accepts null, so freeing a null handle does nothing. No other thread may still be using
// the handle.
extern "C" QUILLSEC_API void ssl_client_free(hssl_client c) noexcept {
  delete c;
}

extern "C" QUILLSEC_API int ssl_client_set_ca(hssl_client c, const char *ca_file,
                                              const char *ca_dir) noexcept {
  QS_PUBLIC_CALL("ssl_client_set_ca");
  constexpr const char *func = "ssl_client_set_ca";
  if (c == nullptr) {
    QS_LOG_ERROR(func, "ssl_client_set_ca parameter error");
    return -1;
  }
  // The files are loaded into a local store and the handle changes only in apply, so a failed load
  // leaves the earlier trust setting as it was. With both paths null the store stays null, and
  // apply puts that null in place of the earlier one.
  std::shared_ptr<quillsec::tls::trust_store> store;
  if (ca_file != nullptr || ca_dir != nullptr) {
    try {
      store = std::make_shared<quillsec::tls::trust_store>();
    } catch (const std::bad_alloc &) {
      QS_LOG_ERROR(func, "Failed to allocate memory");
      return -1;
    }
    if (const char *why = store->load(ca_file, ca_dir)) {
      QS_LOG_ERROR(func, "%s", why);
      return -1;
    }
    // Has to come before apply, since from then on requests on other threads can be using the
    // store.
    quillsec::warm_certificates(store->native());
  }
  return apply(c, func, [&](quillsec::client_settings &s) { s.trust = std::move(store); });
}

extern "C" QUILLSEC_API int ssl_client_set_verify(hssl_client c, int level) noexcept {
  QS_PUBLIC_CALL("ssl_client_set_verify");
  constexpr const char *func = "ssl_client_set_verify";
  if (c == nullptr) {
    QS_LOG_ERROR(func, "ssl_client_set_verify parameter error");
    return -1;
  }
  if (level < 0 || level > 2) {
    QS_LOG_ERROR(func, "verify level %d is not 0, 1 or 2", level);
    return -1;
  }
  return apply(c, func, [&](quillsec::client_settings &s) { s.verify = level; });
}

extern "C" QUILLSEC_API int ssl_client_set_peer_name(hssl_client c, const char *name) noexcept {
  QS_PUBLIC_CALL("ssl_client_set_peer_name");
  constexpr const char *func = "ssl_client_set_peer_name";
  if (c == nullptr) {
    QS_LOG_ERROR(func, "ssl_client_set_peer_name parameter error");
    return -1;
  }
  if (const char *why = name != nullptr ? quillsec::peer_name_problem(name) : nullptr) {
    QS_LOG_ERROR(func, "%s", why);
    return -1;
  }
  // Null and "" both store an empty name, for which start_tls takes the request's host instead.
  return apply(c, func,
               [&](quillsec::client_settings &s) { s.peer_name = name != nullptr ? name : ""; });
}

extern "C" QUILLSEC_API int ssl_client_set_pins(hssl_client c, const char *pins) noexcept {
  QS_PUBLIC_CALL("ssl_client_set_pins");
  constexpr const char *func = "ssl_client_set_pins";
  if (c == nullptr) {
    QS_LOG_ERROR(func, "ssl_client_set_pins parameter error");
    return -1;
  }
  // parsed starts empty, so null pins replace the earlier set with an empty one. A new set takes
  // the place of the old rather than adding to it, and when parse fails the old one stays.
  quillsec::tls::pin_set parsed;
  if (pins != nullptr && !parsed.parse(pins)) {
    QS_LOG_ERROR(func, "pins: expected sha256// followed by 44 Base64 characters");
    return -1;
  }
  return apply(c, func, [&](quillsec::client_settings &s) { s.pins = std::move(parsed); });
}

extern "C" QUILLSEC_API int ssl_client_set_cert(hssl_client c, const char *cert_file,
                                                const char *key_file,
                                                const char *passphrase) noexcept {
  QS_PUBLIC_CALL("ssl_client_set_cert");
  constexpr const char *func = "ssl_client_set_cert";
  if (c == nullptr) {
    QS_LOG_ERROR(func, "ssl_client_set_cert parameter error");
    return -1;
  }
  // A null cert_file leaves id null, which removes the earlier identity; key_file and passphrase
  // are then not looked at.
  std::shared_ptr<quillsec::tls::client_identity> id;
  if (cert_file != nullptr) {
    try {
      id = std::make_shared<quillsec::tls::client_identity>();
    } catch (const std::bad_alloc &) {
      QS_LOG_ERROR(func, "Failed to allocate memory");
      return -1;
    }
    // Without a key file the key is read from the certificate's file.
    if (const char *why =
            id->load(cert_file, key_file != nullptr ? key_file : cert_file, passphrase)) {
      QS_LOG_ERROR(func, "%s", why);
      return -1;
    }
  }
  return apply(c, func, [&](quillsec::client_settings &s) { s.identity = std::move(id); });
}

extern "C" QUILLSEC_API int ssl_client_set_tls_versions(hssl_client c, int min, int max) noexcept {
  QS_PUBLIC_CALL("ssl_client_set_tls_versions");
  constexpr const char *func = "ssl_client_set_tls_versions";
  if (c == nullptr) {
    QS_LOG_ERROR(func, "ssl_client_set_tls_versions parameter error");
    return -1;
  }
  if (!quillsec::tls::valid_tls_versions(min, max)) {
    // The casts are needed because %x takes an unsigned int; a negative argument shows as its bit
    // pattern, -1 as 0xffffffff.
    QS_LOG_ERROR(func,
                 "TLS versions 0x%04x to 0x%04x: each must be 0x0303 (TLS 1.2) or 0x0304 "
                 "(TLS 1.3), the lowest first",
                 static_cast<unsigned int>(min), static_cast<unsigned int>(max));
    return -1;
  }
  // Both limits go in one change, so that no request can be given the new minimum with the old
  // maximum.
  return apply(c, func, [&](quillsec::client_settings &s) {
    s.min_version = min;
    s.max_version = max;
  });
}

extern "C" QUILLSEC_API int ssl_client_set_session_reuse(hssl_client c, int on) noexcept {
  QS_PUBLIC_CALL("ssl_client_set_session_reuse");
  constexpr const char *func = "ssl_client_set_session_reuse";
  if (c == nullptr) {
    QS_LOG_ERROR(func, "ssl_client_set_session_reuse parameter error");
    return -1;
  }
  // Any nonzero value, negative ones included, turns reuse on.
  return apply(c, func, [&](quillsec::client_settings &s) { s.reuse = on != 0; });
}

extern "C" QUILLSEC_API int ssl_client_set_deadline_ms(hssl_client c, int ms) noexcept {
  QS_PUBLIC_CALL("ssl_client_set_deadline_ms");
  constexpr const char *func = "ssl_client_set_deadline_ms";
  if (c == nullptr) {
    QS_LOG_ERROR(func, "ssl_client_set_deadline_ms parameter error");
    return -1;
  }
  // 0 passes and means no deadline: ssl_client::send_msg sets one only when the value is above 0.
  if (ms < 0) {
    QS_LOG_ERROR(func, "deadline of %d ms: it cannot be negative", ms);
    return -1;
  }
  return apply(c, func, [&](quillsec::client_settings &s) { s.deadline_ms = ms; });
}

extern "C" QUILLSEC_API int ssl_client_send_msg(hssl_client c, const char *host, unsigned int port,
                                                const ssl_msg *req, ssl_msg *rsp, const char *key,
                                                unsigned char use_tls, int mode,
                                                int timeout_ms) noexcept {
  QS_PUBLIC_CALL("ssl_client_send_msg");
  // name_request gets this -1 for a null handle, so a refused call is passed on like one that ran.
  int r = -1;
  if (c == nullptr) {
    QS_LOG_ERROR("ssl_client_send_msg", "ssl_client_send_msg parameter error");
  } else {
    r = c->send_msg(host, port, req, rsp, key, use_tls, mode, timeout_ms);
  }
  quillsec::name_request(qs_call_, host, port, r);
  return r;
}

extern "C" QUILLSEC_API int ssl_client_get_stats(hssl_client c, ssl_client_stats *out) noexcept {
  if (c == nullptr || out == nullptr) return -1;
  c->read_stats(*out);
  return 0;
}

extern "C" QUILLSEC_API int ssl_client_get_last_info(hssl_client c, ssl_client_info *out) noexcept {
  if (c == nullptr || out == nullptr) return -1;
  return c->last_info(*out) ? 0 : -1;
}
