// One request of a client handle: the host looked up within the deadline,
// each address tried in turn, TLS on the snapshot's context with a session
// offered from the cache, the peer checked before any request byte goes
// out, then the exchange steps that ssl_tcp_send_msg shares.
#include <openssl/err.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "client/name_lookup.h"
#include "client/ssl_client.h"
#include "client/ssl_tcp_client.h"
#include "detail_error.h"
#include "log.h"
#include "tls/trust.h"

namespace quillsec {
namespace {

constexpr const char *func = "ssl_client_send_msg";

// What the TLS set-up of one connection needs before its handshake, and
// what verification found during it.
struct tls_setup {
  const client_settings *settings = nullptr;
  const char *peer_name = nullptr;  // checked at level 2, sent as SNI when a name
  tls_request *request = nullptr;
  SSL_SESSION *offer = nullptr;  // borrowed
  long verify_error = X509_V_OK;
};

// The ex_data slot that carries a tls_setup into the verify callback.
int setup_index() noexcept {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Keeps the first verification error of the handshake: the handshake step
// frees a session that failed, so its verify result is taken here. The
// context's own callback (if any) decides first. OpenSSL calls this under
// level 0 too, where nothing is verified and no error is kept.
int on_verify(int ok, X509_STORE_CTX *store) noexcept {
  auto *ssl =
      static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  if (SSL_verify_cb own = SSL_CTX_get_verify_callback(SSL_get_SSL_CTX(ssl))) ok = own(ok, store);
  auto *setup = static_cast<tls_setup *>(SSL_get_ex_data(ssl, setup_index()));
  if (ok != 1 && setup != nullptr && setup->settings->level() != tls::verify_level::none &&
      setup->verify_error == X509_V_OK) {
    setup->verify_error = X509_STORE_CTX_get_error(store);
  }
  return ok;
}

bool prepare_session(SSL *ssl, void *arg) noexcept {
  auto *setup = static_cast<tls_setup *>(arg);
  const char *why = nullptr;
  if (SSL_set_ex_data(ssl, setup_index(), setup) != 1 || !setup->request->attach(ssl)) {
    why = "no room for the request's record";
  } else {
    why = tls::set_peer_name(ssl, setup->peer_name, setup->settings->level());
  }
  if (why == nullptr && setup->offer != nullptr && SSL_set_session(ssl, setup->offer) != 1) {
    why = "the session cannot be offered";
  }
  if (why != nullptr) {
    QS_LOG_ERROR(func, "TLS set-up failed: %s", why);
    ERR_clear_error();
    return false;
  }
  SSL_set_verify(ssl, SSL_get_verify_mode(ssl), on_verify);
  return true;
}

void fill_info(SSL *ssl, long verify_result, ssl_client_info &info) noexcept {
  info.tls_version = SSL_version(ssl);
  info.resumed = SSL_session_reused(ssl) == 1 ? 1 : 0;
  info.verify_result = verify_result;
  const char *cipher = SSL_get_cipher_name(ssl);
  std::snprintf(info.cipher, sizeof info.cipher, "%s", cipher != nullptr ? cipher : "");
  info.peer_subject[0] = '\0';
  if (X509 *peer = SSL_get0_peer_certificate(ssl)) {
    X509_NAME_oneline(X509_get_subject_name(peer), info.peer_subject, sizeof info.peer_subject);
  }
}

// The steps' failure as the call's result, with the deadline's line and
// detail error when that is what ended it.
int fail(client_result r, const char *step, std::chrono::steady_clock::time_point start) noexcept {
  if (r == client_result::deadline_passed) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(call_timer::clock::now() - start)
            .count();
    QS_LOG_VERDICT(func, "deadline passed during %s after %lld ms", step,
                   static_cast<long long>(ms));
    set_detail_error(detail_select, 0, platform::error_timed_out());
  }
  return exported_result(r);
}

}  // namespace

int ssl_client::peer_failed(const std::string &key, long verify_result,
                            ssl_client_info &info) noexcept {
  sessions_.drop(key);
  stats_.verify_failures.fetch_add(1, std::memory_order_relaxed);
  if (verify_result == X509_V_OK) {
    QS_LOG_VERDICT(func, "no pin matched the peer's public key");
    set_detail_error(detail_pin, 0, 0);
    return exported_result(client_result::pin_mismatch);
  }
  info.verify_result = verify_result;
  QS_LOG_VERDICT(func, "certificate verify failed: %s", tls::verify_text(verify_result));
  set_detail_error(detail_verify, static_cast<int>(verify_result), 0);
  return exported_result(client_result::verify_failed);
}

int ssl_client::send_msg(const char *host, unsigned int port, const ssl_msg *req, ssl_msg *rsp,
                         const char *key, unsigned char use_tls, int mode,
                         int timeout_ms) noexcept {
  stats_.requests.fetch_add(1, std::memory_order_relaxed);
  ssl_client_info info{};
  struct info_keeper {
    ssl_client &c;
    ssl_client_info &i;
    ~info_keeper() { c.set_last_info(i); }
  } keep{*this, info};

  if (host == nullptr || host[0] == '\0' || port == 0 || req == nullptr || rsp == nullptr ||
      rsp->buf == nullptr || rsp->len == 0) {
    QS_LOG_ERROR(func, "ssl_client_send_msg parameter error");
    return -1;
  }
  try {
    const std::shared_ptr<const client_snapshot> snap = snapshot();
    const client_settings &s = snap->settings;
    const auto start = call_timer::clock::now();
    const call_timer t =
        s.deadline_ms > 0 ? call_timer(timeout_ms, start + std::chrono::milliseconds(s.deadline_ms))
                          : call_timer(timeout_ms);
    const auto port16 = static_cast<std::uint16_t>(port);

    // ---- Name lookup ---------------------------------------------------------
    std::vector<platform::address> addresses;
    const lookup_result found = lookup_host(host, port16, t, addresses);
    if (found.status == lookup_status::timed_out) {
      return fail(client_result::deadline_passed, "name lookup", start);
    }
    if (found.status == lookup_status::busy || found.status == lookup_status::no_answer) {
      if (found.status == lookup_status::busy) {
        QS_LOG_CAUSE(func, "cannot resolve host %s: %d name lookups are still running", host,
                     max_lookups);
      } else {
        QS_LOG_CAUSE(func, "cannot resolve host %s: no answer within %d ms", host, timeout_ms);
      }
      set_detail_error(detail_lookup, 0, found.error);
      return exported_result(client_result::connect_failed);
    }
    if (found.status == lookup_status::failed) {
      QS_LOG_CAUSE(func, "cannot resolve host %s: %s", host,
                   found.error != 0 ? platform::resolve_error_text(found.error) : "no address");
      set_detail_error(detail_lookup, 0, found.error);
      return exported_result(client_result::connect_failed);
    }

    // The session offered, then the record that receives new sessions, then
    // the connection: destroyed in the reverse order, the connection first.
    // Tickets may arrive until the reply has been read; the offered session
    // goes back to the cache only once the connection no longer uses it.
    struct offered {
      session_cache &cache;
      session_ptr session;
      ~offered() { cache.release(std::move(session)); }
    } offer{sessions_, nullptr};
    tls_request request;
    // A completed handshake is counted when the call ends, unless the peer
    // refused it after all (TLS 1.3, see below).
    struct handshake_count {
      std::atomic<unsigned long long> *counter = nullptr;
      ~handshake_count() {
        if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
      }
    } counted;
    ssl_tcp_client client;
    if (!client.allocate_rx_buffer()) {
      QS_LOG_ERROR(func, "Failed to allocate memory");
      return -1;
    }

    // ---- Connect: each address in turn, within the time left ---------------
    client_result r = client_result::connect_failed;
    const platform::address *connected = nullptr;
    for (const platform::address &a : addresses) {
      r = client.connect_address(a, host, port, t, &a == &addresses.back());
      if (r == client_result::ok) {
        connected = &a;
        break;
      }
      if (r == client_result::deadline_passed) break;
      if (t.deadline_passed()) {
        r = client_result::deadline_passed;
        break;
      }
    }
    if (r != client_result::ok) return fail(r, "connect", start);

    // ---- TLS, and the checks of the peer ------------------------------------
    if (use_tls != 0) {
      info.verify_level = static_cast<int>(s.level());
      SSL_CTX *ctx = snap->tls_context();
      if (ctx == nullptr) return exported_result(client_result::connect_failed);
      const char *peer_name = s.peer_name.empty() ? host : s.peer_name.c_str();
      char addr_text[64] = "";
      platform::address_text(*connected, addr_text, sizeof addr_text);
      request.cache = &sessions_;
      request.key = session_cache::key(addr_text, port, peer_name);
      request.generation = snap->generation;
      request.reuse = s.reuse;
      if (s.reuse) offer.session = sessions_.take(request.key, request.generation);

      tls_setup setup;
      setup.settings = &s;
      setup.peer_name = peer_name;
      setup.request = &request;
      setup.offer = offer.session.get();
      r = client.tls_handshake(ctx, t, tls_prepare{prepare_session, &setup});
      if (r != client_result::ok) {
        // A passed deadline is reported as such, whatever was seen before.
        if (r != client_result::deadline_passed && setup.verify_error != X509_V_OK) {
          return peer_failed(request.key, setup.verify_error, info);
        }
        sessions_.drop(request.key);
        return fail(r, "TLS handshake", start);
      }
      SSL *ssl = client.tls().native();
      const bool resumed = SSL_session_reused(ssl) == 1;
      counted.counter = resumed ? &stats_.resumed_handshakes : &stats_.full_handshakes;
      const tls::verify_level level = s.level();
      // A full handshake was verified by OpenSSL; a resumed one is checked
      // against the certificate stored in its session.
      const long verified = resumed ? tls::check_session(ssl, level, peer_name) : X509_V_OK;
      fill_info(ssl, level != tls::verify_level::none ? tls::verify_result(ssl) : X509_V_OK, info);
      if (verified != X509_V_OK) return peer_failed(request.key, verified, info);
      if (!s.pins.empty() && !s.pins.matches_peer(ssl)) {
        return peer_failed(request.key, X509_V_OK, info);
      }
      request.accept();
    }

    // ---- The exchange --------------------------------------------------------
    // Under TLS 1.3 the server checks the client's certificate after the
    // client's side of the handshake is done; its refusal comes back to the
    // first send or receive, and is the handshake's failure.
    const auto refused = [&] {
      counted.counter = nullptr;
      sessions_.drop(request.key);
      const int level = info.verify_level;
      info = ssl_client_info{};
      info.verify_level = level;
      return exported_result(client_result::connect_failed);
    };
    r = client.send_request(req->cmd, key, req->buf, req->len, req->tranlen, mode, t);
    if (client.handshake_refused(r)) return refused();
    if (r != client_result::ok) return fail(r, "send", start);
    r = client.receive_reply(t);
    if (client.handshake_refused(r)) return refused();
    if (r != client_result::ok) return fail(r, "receive", start);
    std::uint32_t cmd = 0;
    r = client.decode_reply(key, rsp->buf, &rsp->len, &rsp->tranlen, &cmd);
    if (r == client_result::ok) rsp->cmd = cmd;
    client.close();
    return exported_result(r);
  } catch (const std::bad_alloc &) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return -1;
  }
}

}  // namespace quillsec
