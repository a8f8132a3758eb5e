/*
 * Carries one request from host name to decoded reply as a state machine whose waiting is done by
 * a driver outside it. Control runs from start through the name lookup, the addresses in turn, the
 * optional TLS handshake and the exchange. A step either goes straight on or returns a need, which
 * the driver meets before it calls lookup_done or resume. After need::done, result() holds the
 * code, and a 0 means the reply can be decoded. ssl_client::send_msg is such a driver, on the
 * calling thread; the destructor counts the handshake and hands the sessions back to the cache.
 */
#include "client/client_request.h"

#include <openssl/err.h>

#include <cstdio>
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

void fill_info(SSL *ssl, long verify_result, ssl_client_info &info) noexcept {
  info.tls_version = SSL_version(ssl);
  info.resumed = SSL_session_reused(ssl) == 1 ? 1 : 0;
  info.verify_result = verify_result;
  const char *cipher = SSL_get_cipher_name(ssl);
  // snprintf and X509_NAME_oneline both cut a long text to the field and end it with a zero;
  // without a peer certificate the subject stays empty.
  std::snprintf(info.cipher, sizeof info.cipher, "%s", cipher != nullptr ? cipher : "");
  info.peer_subject[0] = '\0';
  if (X509 *peer = SSL_get0_peer_certificate(ssl)) {
    X509_NAME_oneline(X509_get_subject_name(peer), info.peer_subject, sizeof info.peer_subject);
  }
}

}  // namespace

// snap keeps one set of settings alive for the entire request, even if a setter publishes another
// meanwhile; the TLS checks are given pointers into it. The host, key and body in p are borrowed
// from the caller and must outlive the request.
client_request::client_request(ssl_client &client, std::shared_ptr<const client_snapshot> snap,
                               const params &p, const call_timer &t,
                               call_timer::clock::time_point start, unsigned char *scratch,
                               bool blocking) noexcept
    : client_(client),
      snap_(std::move(snap)),
      p_(p),
      t_(t),
      start_(start),
      scratch_(scratch),
      blocking_(blocking) {}

client_request::~client_request() {
  if (counted_ != nullptr) counted_->fetch_add(1, std::memory_order_relaxed);
  // took_ is set only when start_tls has called take on the cache, and finish is the other half of
  // that call. close_connection must run first, as it fills last_.
  if (!took_) return;
  close_connection();
  client_.sessions().finish(sessions_.key, std::move(offer_), std::move(last_));
}

void client_request::close_connection() noexcept {
  // The connection's session may share its certificates with the cache's:
  // its last reference goes back through the cache (see finish).
  if (SSL *ssl = tcp_.tls().native(); ssl != nullptr && took_ && last_ == nullptr) {
    // Has to come before tcp_.close(). SSL_get1_session adds a reference of our own, and the test
    // for a null last_ lets decode_into close first and the destructor close again without
    // replacing it.
    last_.reset(SSL_get1_session(ssl));
  }
  tcp_.close();
}

client_request::need client_request::finish(client_result r) noexcept {
  stage_ = stage::done;
  result_ = exported_result(r);
  return need::done;
}

// The steps' failure as the call's result, with the deadline's line and
// detail error when that is what ended it.
client_request::need client_request::fail(client_result r, const char *step) noexcept {
  if (r == client_result::deadline_passed) {
    // Measured from start_, which send_msg reads before the name lookup, and cut to whole
    // milliseconds: 1500.9 ms is logged as 1500.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(call_timer::clock::now() - start_)
            .count();
    QS_LOG_VERDICT(func, "deadline passed during %s after %lld ms", step,
                   static_cast<long long>(ms));
    set_detail_error(detail_select, 0, platform::error_timed_out());
  }
  return finish(r);
}

// A peer that failed verification (verify_result, -14) or, with X509_V_OK,
// the pins (-15): its sessions dropped, counted, logged and recorded.
client_request::need client_request::peer_failed(long verify_result) noexcept {
  client_.sessions().drop(sessions_.key);
  client_.stats().verify_failures.fetch_add(1, std::memory_order_relaxed);
  if (verify_result == X509_V_OK) {
    QS_LOG_VERDICT(func, "no pin matched the peer's public key");
    set_detail_error(detail_pin, 0, 0);
    return finish(client_result::pin_mismatch);
  }
  // Set here because a handshake that ended without an SSL object arrives without fill_info having
  // run.
  info_.verify_result = verify_result;
  QS_LOG_VERDICT(func, "certificate verify failed: %s", tls::verify_text(verify_result));
  set_detail_error(detail_verify, static_cast<int>(verify_result), 0);
  return finish(client_result::verify_failed);
}

// ---- Name lookup -------------------------------------------------------------

client_request::need client_request::start() noexcept {
  platform::address a{};
  if (!numeric_host(p_.host, static_cast<std::uint16_t>(p_.port), a)) return need::lookup;
  try {
    addresses_.push_back(a);
  } catch (const std::bad_alloc &) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return finish(client_result::bad_argument);
  }
  const lookup_result found{lookup_status::ok, 0};
  return lookup_done(found, addresses_);
}

client_request::need client_request::lookup_done(
    const lookup_result &found, std::vector<platform::address> &addresses) noexcept {
  const char *host = p_.host;
  switch (found.status) {
    case lookup_status::ok:
      break;
    case lookup_status::timed_out:
      return fail(client_result::deadline_passed, "name lookup");
    case lookup_status::busy:
      QS_LOG_CAUSE(func, "cannot resolve host %s: %d name lookups are still running", host,
                   max_lookups);
      set_detail_error(detail_lookup, 0, found.error);
      return finish(client_result::connect_failed);
    case lookup_status::no_answer:
      QS_LOG_CAUSE(func, "cannot resolve host %s: no answer within %d ms", host, t_.timeout_ms());
      set_detail_error(detail_lookup, 0, found.error);
      return finish(client_result::connect_failed);
    case lookup_status::failed:
      QS_LOG_CAUSE(func, "cannot resolve host %s: %s", host,
                   found.error != 0 ? platform::resolve_error_text(found.error) : "no address");
      set_detail_error(detail_lookup, 0, found.error);
      return finish(client_result::connect_failed);
  }
  // Swapping takes the driver's list without a copy that could fail; start passes addresses_
  // itself, which needs no swap. connected_ will point into addresses_, so the list must stay
  // unchanged from here on.
  if (&addresses != &addresses_) addresses_.swap(addresses);

  if (scratch_ != nullptr) {
    tcp_.use_scratch(scratch_);
  } else if (!tcp_.allocate_rx_buffer()) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return finish(client_result::bad_argument);
  }
  stage_ = stage::connect;
  next_address_ = 0;
  return connect_next();
}

// ---- Connect: each address in turn, within the time left ---------------------

client_request::need client_request::connect_next() noexcept {
  // The value reported when the list is empty or, after a failed resume, has no address left.
  client_result r = client_result::connect_failed;
  while (next_address_ < addresses_.size()) {
    const platform::address &a = addresses_[next_address_++];
    // next_address_ is already one past a, so the last argument is true just for the final
    // address: with two addresses it is false, then true.
    r = tcp_.start_connect(a, p_.host, p_.port, t_, blocking_, next_address_ == addresses_.size());
    if (r == client_result::pending) return need::socket;
    if (r == client_result::ok) {
      connected_ = &a;
      return connected();
    }
    if (r == client_result::deadline_passed) break;
    // An attempt that failed for another reason with the deadline now gone is reported as the
    // deadline, and no further address is tried.
    if (t_.deadline_passed()) {
      r = client_result::deadline_passed;
      break;
    }
  }
  return fail(r, "connect");
}

client_request::need client_request::connected() noexcept {
  if (p_.use_tls != 0) return start_tls();
  return start_exchange();
}

// ---- TLS, and the checks of the peer ------------------------------------------

client_request::need client_request::start_tls() noexcept {
  stage_ = stage::tls;
  const client_settings &s = snap_->settings;
  // Recorded before anything can fail, so a failed handshake still shows the level.
  info_.verify_level = static_cast<int>(s.level());
  SSL_CTX *ctx = snap_->tls_context();
  if (ctx == nullptr) return finish(client_result::connect_failed);
  const char *peer_name = s.peer_name.empty() ? p_.host : s.peer_name.c_str();
  try {
    char addr_text[64] = "";
    // The address actually connected to, the port and the name to be checked all go into the key,
    // so the two addresses of one host do not share an entry.
    platform::address_text(*connected_, addr_text, sizeof addr_text);
    sessions_.cache = &client_.sessions();
    sessions_.key = session_cache::key(addr_text, p_.port, peer_name);
  } catch (const std::bad_alloc &) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return finish(client_result::bad_argument);
  }
  // The generation is that of the settings this request runs under, which a setter may have
  // replaced meanwhile.
  sessions_.generation = snap_->generation;
  sessions_.reuse = s.reuse;
  if (s.reuse) {
    offer_ = client_.sessions().take(sessions_.key, sessions_.generation);
    took_ = true;
  }

  connect_checks checks;
  checks.level = s.level();
  checks.peer_name = peer_name;
  checks.session = offer_.get();
  checks.pins = &s.pins;
  checks.report = false;
  checks.caller = func;
  checks.sessions = sessions_.sink();
  // The flag is the reverse of the one start_connect gets: blocking_ there, !blocking_ here.
  return handshake_done(tcp_.start_tls(ctx, t_, checks, !blocking_));
}

client_request::need client_request::handshake_done(client_result r) noexcept {
  if (r == client_result::pending) return need::socket;
  ssl_socket &tls = tcp_.tls();
  SSL *ssl = tls.native();
  if (r != client_result::ok && ssl == nullptr) {
    // A passed deadline is reported as such, whatever was seen before.
    if (r != client_result::deadline_passed && tls.check_failure() != X509_V_OK) {
      return peer_failed(tls.check_failure());
    }
    // Reached for a passed deadline and for failures other than a refused certificate. The offered
    // session may be part of the trouble, so it is dropped rather than kept for the next request.
    client_.sessions().drop(sessions_.key);
    return fail(r, "TLS handshake");
  }
  // The handshake went through; its checks may still have failed. It is
  // counted when the request ends, unless the peer refused it after all
  // (TLS 1.3, see exchange_done).
  const bool resumed = SSL_session_reused(ssl) == 1;
  auto &stats = client_.stats();
  counted_ = resumed ? &stats.resumed_handshakes : &stats.full_handshakes;
  const tls::verify_level level = snap_->settings.level();
  fill_info(ssl, level != tls::verify_level::none ? tls::verify_result(ssl) : X509_V_OK, info_);
  // The certificate is judged before the pins, so a peer that fails both is reported as -14, not
  // -15. accept comes last, since peer_failed returns first for a peer that failed either check.
  if (tls.check_failure() != X509_V_OK) return peer_failed(tls.check_failure());
  if (tls.pin_failure()) return peer_failed(X509_V_OK);
  sessions_.accept();
  return start_exchange();
}

// ---- The exchange --------------------------------------------------------------

client_request::need client_request::start_exchange() noexcept {
  // Set before the call, since a pending exchange comes back through resume, which picks the step
  // by stage_.
  stage_ = stage::exchange;
  return exchange_done(tcp_.start_exchange(p_.cmd, p_.key, p_.body, p_.body_len, p_.tranlen,
                                           p_.mode, t_, p_.frame_room));
}

client_request::need client_request::exchange_done(client_result r) noexcept {
  if (r == client_result::pending) return need::socket;
  // Under TLS 1.3 the server checks the client's certificate after the
  // client's side of the handshake is done; its refusal comes back to the
  // first send or receive, and is the handshake's failure.
  if (tcp_.handshake_refused(r)) {
    counted_ = nullptr;
    client_.sessions().drop(sessions_.key);
    const int level = info_.verify_level;
    // fill_info described a handshake that the server has now refused; only the level asked for
    // still holds.
    info_ = ssl_client_info{};
    info_.verify_level = level;
    return finish(client_result::connect_failed);
  }
  if (r != client_result::ok) return fail(r, tcp_.failed_sending() ? "send" : "receive");
  return finish(r);
}

client_request::need client_request::resume(const wait_outcome &o) noexcept {
  switch (stage_) {
    case stage::connect: {
      const client_result r = tcp_.resume(t_, o);
      if (r == client_result::pending) return need::socket;
      if (r == client_result::ok) {
        // next_address_ was advanced when the attempt began: for the first address it is 1 and the
        // entry is 0.
        connected_ = &addresses_[next_address_ - 1];
        return connected();
      }
      if (r == client_result::deadline_passed) return fail(r, "connect");
      if (t_.deadline_passed()) return fail(client_result::deadline_passed, "connect");
      // With time left, a failed attempt costs only its own address; the loop goes on with the
      // next.
      return connect_next();
    }
    case stage::tls:
      return handshake_done(tcp_.resume(t_, o));
    case stage::exchange:
      return exchange_done(tcp_.resume(t_, o));
    case stage::lookup:
    case stage::done:
      break;
  }
  return need::done;
}

int client_request::decode_into(unsigned char *out, int *out_len, int *out_tranlen,
                                std::uint32_t *out_cmd) noexcept {
  // The reply is decoded from what tcp_ holds, so the connection is closed after that, whether or
  // not the decoding worked.
  const client_result r = tcp_.decode_reply(p_.key, out, out_len, out_tranlen, out_cmd);
  close_connection();
  return exported_result(r);
}

int client_request::take_reply(buffer_ptr &body, int *len, int *tranlen,
                               std::uint32_t *cmd) noexcept {
  const client_result r = tcp_.take_reply(p_.key, body, len, tranlen, cmd);
  close_connection();
  return exported_result(r);
}

// ---- ssl_client_send_msg: the machine on the calling thread ------------------

int ssl_client::send_msg(const char *host, unsigned int port, const ssl_msg *req, ssl_msg *rsp,
                         const char *key, unsigned char use_tls, int mode,
                         int timeout_ms) noexcept {
  // Counted before the argument check, so refused calls are in the total.
  stats_.requests.fetch_add(1, std::memory_order_relaxed);
  ssl_client_info info{};
  // Its destructor stores info on each way out, with zeros for a refused argument. keep is
  // declared before r, so r is destroyed first and has handed its sessions back by then.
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
  std::shared_ptr<const client_snapshot> snap = snapshot();
  // Read now, because snap is moved into the request further down and is null after that.
  const int deadline_ms = snap->settings.deadline_ms;
  const auto start = call_timer::clock::now();
  // timeout_ms limits each wait, the deadline all of them together. With a timeout of 5000 and a
  // deadline of 3000, a wait that begins 2000 ms into the call gets 1000; with a deadline of 0 it
  // gets 5000.
  const call_timer t = deadline_ms > 0
                           ? call_timer(timeout_ms, start + std::chrono::milliseconds(deadline_ms))
                           : call_timer(timeout_ms);
  client_request::params p;
  p.host = host;
  p.port = port;
  p.cmd = req->cmd;
  p.body = req->buf;
  p.body_len = req->len;
  p.tranlen = req->tranlen;
  p.key = key;
  p.use_tls = use_tls;
  p.mode = mode;
  client_request r(*this, std::move(snap), p, t, start, nullptr, true);

  client_request::need n = r.start();
  while (n != client_request::need::done) {
    if (n == client_request::need::lookup) {
      std::vector<platform::address> addresses;
      const lookup_result found = lookup_host(host, static_cast<std::uint16_t>(port), t, addresses);
      n = r.lookup_done(found, addresses);
      continue;
    }
    const ssl_tcp_client &c = r.connection();
    wait_outcome o;
    o.w = platform::wait_ready(c.sock(), c.want(), c.wait_ms(), o.ready);
    // Fetched at once, before another system call can overwrite it.
    if (o.w <= 0) o.error = platform::last_error();
    n = r.resume(o);
  }
  // Copied before the result is looked at, so failed requests leave their info too.
  info = r.info();
  if (r.result() != 0) return r.result();
  std::uint32_t cmd = 0;
  const int decoded = r.decode_into(rsp->buf, &rsp->len, &rsp->tranlen, &cmd);
  // rsp->cmd changes only after a good decode, while the two length fields are handed to
  // decode_into directly.
  if (decoded == 0) rsp->cmd = cmd;
  return decoded;
}

}  // namespace quillsec
