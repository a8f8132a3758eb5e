// ssl_client_send_msg with verification, against the private test PKI and
// an OpenSSL frame server: success by name and by address, each way a peer
// fails (-14 with OpenSSL's text, nothing sent), mutual TLS, and session
// resumption as the server counts it, for TLS 1.2 and 1.3, against a peer
// without a cache and one that restarted, and one handle shared by sixteen
// threads.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/client_support.h"
#include "client/name_lookup.h"
#include "client/ssl_client.h"
#include "platform/platform.h"
#include "support/run_command.h"
#include "support/tls_server.h"
#include "support/trust_pki.h"

namespace quillsec::test {
namespace {

class client_verify : public ::testing::Test, public client_test_base {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki().ok());
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override { ssl_client_free(c); }

  static const trust_pki &pki() { return trust_pki::shared(); }

  std::unique_ptr<tls_frame_server> server(const pki_leaf &leaf, bool ipv6 = false,
                                           int max_version = TLS1_3_VERSION) {
    tls_server_options o;
    o.cert_chain = leaf.chain;
    o.key = leaf.key;
    o.ipv6 = ipv6;
    o.max_version = max_version;
    return std::make_unique<tls_frame_server>(std::move(o));
  }
  int send(const char *host, std::uint16_t port) {
    const bytes b = to_bytes("ping");
    ssl_msg req{7, const_cast<unsigned char *>(b.data()), static_cast<int>(b.size()), 0};
    rsp = ssl_msg{0, out, sizeof out, 0};
    return ssl_client_send_msg(c, host, port, &req, &rsp, nullptr, 1, 0, 30000);
  }
  ssl_client_stats stats() {
    ssl_client_stats s{};
    EXPECT_EQ(ssl_client_get_stats(c, &s), 0);
    return s;
  }
  ssl_client_info info() {
    ssl_client_info i{};
    EXPECT_EQ(ssl_client_get_last_info(c, &i), 0);
    return i;
  }
  void trust_root() { ASSERT_EQ(ssl_client_set_ca(c, pki().root_cert().c_str(), nullptr), 0); }

  hssl_client c = ssl_client_new();
  unsigned char out[64] = {};
  ssl_msg rsp{};
};

// Each host form with a certificate that carries it, and the SNI sent: a
// name for DNS names, none for addresses.
TEST_F(client_verify, VerifiedByNameAndByAddress) {
  struct row {
    const char *host;
    bool ipv6;
    const pki_leaf &leaf;
    const char *sni;
  };
  const row rows[] = {
      {"localhost", false, pki().dns_leaf(), "localhost"},
      {"127.0.0.1", false, pki().ip_leaf(), ""},
      {"::1", true, pki().ip_leaf(), ""},
  };
  trust_root();
  for (const row &r : rows) {
    auto s = server(r.leaf, r.ipv6);
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(send(r.host, s->port()), 0) << r.host << "\n" << log.dump();
    EXPECT_EQ(std::string(out, out + rsp.len), "ping");
    ASSERT_EQ(s->handshake_log().size(), 1u);
    EXPECT_EQ(s->handshake_log()[0].server_name, r.sni) << r.host;
    EXPECT_EQ(info().verify_result, 0);
    EXPECT_EQ(info().tls_version, 0x0304);  // a handle offers TLS 1.3 unless told otherwise
    EXPECT_EQ(info().verify_level, 2);
  }
  // The trust anchor as a hashed folder works the same.
  ASSERT_EQ(ssl_client_set_ca(c, nullptr, pki().root_dir().c_str()), 0);
  auto s = server(pki().dns_leaf());
  EXPECT_EQ(send("localhost", s->port()), 0) << log.dump();
  // A peer name set on the handle replaces the request's host.
  ASSERT_EQ(ssl_client_set_peer_name(c, "device.test"), 0);
  EXPECT_EQ(send("127.0.0.1", s->port()), 0) << log.dump();
  EXPECT_EQ(s->handshake_log().back().server_name, "device.test");
}

// Sets an environment variable for the scope (OpenSSL reads SSL_CERT_FILE,
// the system trust store's file, whenever a context loads that store).
class scoped_env {
 public:
  scoped_env(const char *name, const std::string &value) : name_(name) {
#if defined(_WIN32)
    EXPECT_EQ(_putenv_s(name, value.c_str()), 0);
#else
    EXPECT_EQ(setenv(name, value.c_str(), 1), 0);
#endif
  }
  ~scoped_env() {
#if defined(_WIN32)
    _putenv_s(name_, "");
#else
    unsetenv(name_);
#endif
  }
  scoped_env(const scoped_env &) = delete;
  scoped_env &operator=(const scoped_env &) = delete;

 private:
  const char *name_;
};

// A new handle verifies the chain and the name against the system's trust
// store: the private CA's peers fail until that store holds the root (here
// through SSL_CERT_FILE), a self-signed device fails until it is pinned or
// verification is turned off.
TEST_F(client_verify, NewHandleVerifiesAgainstTheSystemStore) {
  auto s = server(pki().dns_leaf());
  ASSERT_TRUE(s->ok());
  const std::string unknown_issuer =
      std::string("certificate verify failed: ") +
      X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(send("localhost", s->port()), -14) << log.dump();
  EXPECT_EQ(fetch_detail().code, 57);
  EXPECT_EQ(fetch_detail().ssl_error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_TRUE(log.has_error("ssl_client_send_msg", unknown_issuer)) << log.dump();
  s->wait_handshakes(1);
  EXPECT_EQ(s->requests_served(), 0);
  {
    const scoped_env store("SSL_CERT_FILE", pki().root_cert());
    hssl_client fresh = ssl_client_new();
    std::swap(c, fresh);
    EXPECT_EQ(send("localhost", s->port()), 0) << log.dump();
    EXPECT_EQ(info().tls_version, 0x0304);
    EXPECT_EQ(info().verify_level, 2);
    // The name is checked too.
    EXPECT_EQ(send("127.0.0.1", s->port()), -14);
    EXPECT_EQ(fetch_detail().ssl_error, X509_V_ERR_IP_ADDRESS_MISMATCH);
    std::swap(c, fresh);
    ssl_client_free(fresh);
  }

  auto self = server(pki().self_signed_leaf());
  ASSERT_TRUE(self->ok());
  EXPECT_EQ(send("localhost", self->port()), -14);
  EXPECT_EQ(fetch_detail().ssl_error, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  // Pinned: the pin is the trust, and a wrong one fails.
  ASSERT_EQ(ssl_client_set_pins(c, pki().pin_of(pki().self_signed_leaf().cert).c_str()), 0);
  EXPECT_EQ(send("localhost", self->port()), 0) << log.dump();
  EXPECT_EQ(info().verify_level, 0);
  ASSERT_EQ(ssl_client_set_pins(c, pki().pin_of(pki().dns_leaf().cert).c_str()), 0);
  EXPECT_EQ(send("localhost", self->port()), -15);
  // Verification turned off.
  ASSERT_EQ(ssl_client_set_pins(c, nullptr), 0);
  ASSERT_EQ(ssl_client_set_verify(c, 0), 0);
  EXPECT_EQ(send("localhost", self->port()), 0) << log.dump();
}

// Every host resolves to 127.0.0.1 (the attacker's server listens there).
int loopback_resolver(const char *, std::uint16_t port, std::vector<platform::address> &out) {
  platform::address a{};
  platform::make_address(platform::family::ipv4, "127.0.0.1", port, a);
  out.push_back(a);
  return 0;
}

// A leading dot, an empty label or a lone dot is no peer's name: OpenSSL
// would match ".peer-a.test" against any subdomain, so that a certificate for
// attacker.peer-a.test would pass. The setter refuses such names, and a
// request whose host stands in for the name fails before its handshake. One
// trailing dot names the same host, checked and sent without it.
TEST_F(client_verify, PeerNamesThatMatchNoOneAreRefused) {
  trust_root();
  const std::pair<const char *, const char *> bad[] = {
      {".peer-a.test", "the peer name starts with a dot"},
      {".test", "the peer name starts with a dot"},
      {"peer-a..test", "the peer name has an empty label"},
      {"peer-a.test..", "the peer name has an empty label"},
      {".", "the peer name is only a dot"},
  };
  auto attacker = server(pki().attacker_leaf());
  ASSERT_TRUE(attacker->ok());
  struct resolver_guard {
    resolver_guard() { testing::set_resolver(loopback_resolver); }
    ~resolver_guard() { testing::set_resolver(nullptr); }
  } resolving;
  for (const auto &[name, why] : bad) {
    log.clear();
    EXPECT_EQ(ssl_client_set_peer_name(c, name), -1) << name;
    EXPECT_TRUE(log.has_error("ssl_client_set_peer_name", why)) << name << "\n" << log.dump();
    EXPECT_TRUE(c->snapshot()->settings.peer_name.empty());
    log.clear();
    EXPECT_EQ(send(name, attacker->port()), -2) << name << "\n" << log.dump();
    EXPECT_TRUE(log.has_error("ssl_client_send_msg", std::string("TLS set-up failed: ") + why))
        << log.dump();
  }
  // The parent's name is not the subdomain's.
  EXPECT_EQ(send("peer-a.test", attacker->port()), -14);
  EXPECT_EQ(fetch_detail().ssl_error, X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(attacker->handshakes(), 0);
  EXPECT_EQ(attacker->requests_served(), 0);

  auto s = server(pki().dns_leaf());
  ASSERT_TRUE(s->ok());
  ASSERT_EQ(ssl_client_set_peer_name(c, "localhost."), 0);
  EXPECT_EQ(send("127.0.0.1", s->port()), 0) << log.dump();
  ASSERT_EQ(ssl_client_set_peer_name(c, nullptr), 0);
  EXPECT_EQ(send("localhost.", s->port()), 0) << log.dump();  // the host itself
  ASSERT_TRUE(s->wait_handshakes(2));
  for (const tls_handshake_info &h : s->handshake_log()) EXPECT_EQ(h.server_name, "localhost");
}

// Each failure is -14 with the verify result and OpenSSL's text, counted,
// and no request reaches the peer.
TEST_F(client_verify, PeersThatFailVerification) {
  struct row {
    const char *what;
    const pki_leaf &leaf;
    const char *host;
    int level;
    bool other_root;
    long result;
  };
  const row rows[] = {
      {"wrong CA", pki().dns_leaf(), "localhost", 2, true,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"expired", pki().expired_leaf(), "localhost", 2, false, X509_V_ERR_CERT_HAS_EXPIRED},
      {"name mismatch", pki().other_name_leaf(), "localhost", 2, false,
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"IP mismatch", pki().other_name_leaf(), "127.0.0.1", 2, false,
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"DNS name for an address", pki().dns_leaf(), "127.0.0.1", 2, false,
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"self-signed", pki().self_signed_leaf(), "localhost", 1, false,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  unsigned long long failures = 0;
  for (const row &r : rows) {
    auto s = server(r.leaf);
    ASSERT_TRUE(s->ok());
    const std::string &ca = r.other_root ? pki().other_root_cert() : pki().root_cert();
    ASSERT_EQ(ssl_client_set_ca(c, ca.c_str(), nullptr), 0);
    ASSERT_EQ(ssl_client_set_verify(c, r.level), 0);
    log.clear();
    EXPECT_EQ(send(r.host, s->port()), -14) << r.what << "\n" << log.dump();
    const detail d = fetch_detail();
    EXPECT_EQ(d.code, 57) << r.what;
    EXPECT_EQ(d.ssl_error, r.result) << r.what;
    EXPECT_EQ(d.sys_error, 0);
    const std::string line =
        std::string("certificate verify failed: ") + X509_verify_cert_error_string(r.result);
    EXPECT_TRUE(log.has_error("ssl_client_send_msg", line)) << r.what << "\n" << log.dump();
    EXPECT_EQ(stats().verify_failures, ++failures);
    EXPECT_EQ(info().verify_level, r.level) << r.what;
    s->wait_handshakes(1);
    EXPECT_EQ(s->requests_served(), 0) << r.what;
  }
  // Level 0 accepts any of them, as the one-call client does.
  ASSERT_EQ(ssl_client_set_verify(c, 0), 0);
  auto s = server(pki().expired_leaf());
  EXPECT_EQ(send("127.0.0.1", s->port()), 0) << log.dump();
}

TEST_F(client_verify, PinsWithAndWithoutChainVerification) {
  auto s = server(pki().ip_leaf());
  const std::string good = pki().pin_of(pki().ip_leaf().cert);
  const std::string other = pki().pin_of(pki().dns_leaf().cert);
  ASSERT_FALSE(good.empty());
  for (const int level : {0, 2}) {
    trust_root();
    ASSERT_EQ(ssl_client_set_verify(c, level), 0);
    ASSERT_EQ(ssl_client_set_pins(c, other.c_str()), 0);
    const int served = s->requests_served();
    EXPECT_EQ(send("127.0.0.1", s->port()), -15) << level;
    EXPECT_EQ(fetch_detail().code, 58);
    EXPECT_EQ(s->requests_served(), served);
    ASSERT_EQ(ssl_client_set_pins(c, (other + ";" + good).c_str()), 0);
    EXPECT_EQ(send("127.0.0.1", s->port()), 0) << level << "\n" << log.dump();
    EXPECT_EQ(info().verify_level, level);
  }
}

TEST_F(client_verify, MutualTls) {
  tls_server_options o;
  o.cert_chain = pki().ip_leaf().chain;
  o.key = pki().ip_leaf().key;
  o.client_ca = pki().root_cert();
  tls_frame_server s(std::move(o));
  ASSERT_TRUE(s.ok());

  // At level 0, before any trust anchor, the unverified chain plays no
  // part: the refusal is what the call reports.
  ASSERT_EQ(ssl_client_set_verify(c, 0), 0);
  EXPECT_EQ(send("127.0.0.1", s.port()), -2) << log.dump();
  EXPECT_EQ(fetch_detail().code, 54);
  EXPECT_EQ(stats().verify_failures, 0u);

  trust_root();
  ASSERT_EQ(ssl_client_set_verify(c, 2), 0);
  // No client certificate: the server refuses the handshake.
  EXPECT_EQ(send("127.0.0.1", s.port()), -2);
  EXPECT_EQ(fetch_detail().code, 54);
  EXPECT_EQ(s.requests_served(), 0);

  // The certificate file carries its intermediate, which the server needs.
  ASSERT_EQ(ssl_client_set_cert(c, pki().client().chain.c_str(),
                                pki().client_key_encrypted().c_str(), trust_pki::passphrase()),
            0);
  ASSERT_EQ(send("127.0.0.1", s.port()), 0) << log.dump();
  EXPECT_NE(s.handshake_log().back().client_subject.find("quill client"), std::string::npos);
}

// A TLS 1.3 server made with Python's ssl module that requires a client
// certificate: for each of count connections it completes its handshake or
// refuses it with the alert OpenSSL picks, then takes the request and
// closes without a reply. It writes its port to port_file once it listens.
constexpr const char *refusing_server_py = R"(
import os, socket, ssl, sys
chain, key, ca, port_file, count = sys.argv[1:6]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(chain, key)
ctx.load_verify_locations(ca)
ctx.verify_mode = ssl.CERT_REQUIRED
srv = socket.create_server(("127.0.0.1", 0))
srv.settimeout(60)
with open(port_file + ".tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.replace(port_file + ".tmp", port_file)
for _ in range(int(count)):
    conn, _ = srv.accept()
    conn.settimeout(30)
    try:
        with ctx.wrap_socket(conn, server_side=True) as tls:
            print("accepted", flush=True)
            tls.recv(64)
    except (ssl.SSLError, OSError) as e:
        print("refused", e, flush=True)
)";

// Under TLS 1.3 the server refuses a client certificate after the client's
// handshake is done: the alert comes back to the request's first read, and
// is reported as the failed handshake it is (-2, detail 54 with the alert,
// its reason in the line), not as a closed peer, and not counted as a
// completed handshake. A certificate the server accepts is a handshake that
// completed, whatever the exchange comes to.
TEST_F(client_verify, Tls13RefusalAfterTheHandshakeIsAHandshakeFailure) {
#if defined(_WIN32)
  GTEST_SKIP() << "the peer is /usr/bin/python3, which a Windows build cannot start";
#else
  if (run_command({"/usr/bin/python3", "-c", "import ssl"}).exit_code != 0) {
    GTEST_SKIP() << "/usr/bin/python3 with its ssl module is not installed";
  }
  struct row {
    const char *what;
    const pki_leaf *cert;  // null: none
    int reason;            // of the alert
  };
  const row rows[] = {
      {"missing", nullptr, SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED},
      {"expired", &pki().expired_client(), SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED},
      {"unknown issuer", &pki().stranger_client(), SSL_R_TLSV1_ALERT_UNKNOWN_CA},
  };
  temp_dir dir;
  const std::string script = dir.file("server.py"), port_file = dir.file("port");
  write_file(script, refusing_server_py);
  command_result peer;
  std::thread server([&] {
    peer = run_command({"/usr/bin/python3", script, pki().ip_leaf().chain, pki().ip_leaf().key,
                        pki().root_cert(), port_file, std::to_string(std::size(rows) + 1)});
  });
  std::uint16_t port = 0;
  for (int i = 0; i < 6000 && port == 0; ++i) {
    if (std::filesystem::exists(port_file)) {
      port = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(port, 0) << "the Python server did not start";
  trust_root();
  ASSERT_EQ(ssl_client_set_tls_versions(c, TLS1_2_VERSION, TLS1_3_VERSION), 0);
  for (const row &r : rows) {
    if (r.cert != nullptr) {
      ASSERT_EQ(ssl_client_set_cert(c, r.cert->chain.c_str(), r.cert->key.c_str(), nullptr), 0);
    }
    log.clear();
    EXPECT_EQ(send("127.0.0.1", port), -2) << r.what << "\n" << log.dump();
    const detail d = fetch_detail();
    EXPECT_EQ(d.code, 54) << r.what;
    EXPECT_EQ(ERR_GET_LIB(static_cast<unsigned long>(static_cast<std::uint32_t>(d.ssl_error))),
              ERR_LIB_SSL);
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(static_cast<std::uint32_t>(d.ssl_error))),
              r.reason)
        << r.what;
    EXPECT_EQ(d.sys_error, 0);
    const std::string line = std::string("SSL_connect failed! Error:") +
                             ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, r.reason));
    EXPECT_TRUE(log.has_error("ssl_socket::ssl_connect", line)) << r.what << "\n" << log.dump();
    EXPECT_EQ(info().tls_version, 0) << r.what;
    EXPECT_EQ(info().verify_level, 2) << r.what;
    EXPECT_EQ(stats().full_handshakes + stats().resumed_handshakes, 0u) << r.what;
  }
  // Accepted: the handshake counts; the peer's close without a reply is the
  // receive's failure.
  ASSERT_EQ(
      ssl_client_set_cert(c, pki().client().chain.c_str(), pki().client().key.c_str(), nullptr), 0);
  EXPECT_EQ(send("127.0.0.1", port), -6) << log.dump();
  EXPECT_EQ(fetch_detail().code, 6);
  EXPECT_EQ(stats().full_handshakes, 1u);
  server.join();
  EXPECT_EQ(peer.exit_code, 0) << peer.err;
  EXPECT_EQ(std::count(peer.out.begin(), peer.out.end(), '\n'), 4) << peer.out;
  EXPECT_NE(peer.out.find("accepted"), std::string::npos) << peer.out;
#endif
}

// The second request resumes, as the server and the counters both say; a
// server without cache or tickets, or one that restarted, gets a full
// handshake and the call still succeeds.
TEST_F(client_verify, ResumptionAsTheServerSeesIt) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    ASSERT_EQ(ssl_client_set_tls_versions(c, version, version), 0);  // also drops sessions
    trust_root();
    auto s = server(pki().ip_leaf(), false, version);
    const ssl_client_stats before = stats();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send("127.0.0.1", s->port()), 0) << log.dump();
    ASSERT_TRUE(s->wait_handshakes(3));
    EXPECT_EQ(s->handshakes(), 3);
    EXPECT_EQ(s->resumed_handshakes(), 2) << version;
    EXPECT_EQ(stats().resumed_handshakes - before.resumed_handshakes, 2u);
    EXPECT_EQ(stats().full_handshakes - before.full_handshakes, 1u);
    EXPECT_EQ(info().tls_version, version);
    EXPECT_EQ(info().resumed, 1);

    s->restart();  // forgets every session
    ASSERT_EQ(send("127.0.0.1", s->port()), 0) << log.dump();
    EXPECT_EQ(info().resumed, 0);
    ASSERT_EQ(send("127.0.0.1", s->port()), 0);
    EXPECT_EQ(info().resumed, 1);
  }

  tls_server_options o;
  o.cert_chain = pki().ip_leaf().chain;
  o.key = pki().ip_leaf().key;
  o.session_cache = false;
  o.tickets = false;
  tls_frame_server none(std::move(o));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(send("127.0.0.1", none.port()), 0) << log.dump();
    EXPECT_EQ(info().resumed, 0);
  }
  ASSERT_TRUE(none.wait_handshakes(2));
  EXPECT_EQ(none.resumed_handshakes(), 0);
}

// Against a peer that resumes, one handle on 1 to 16 threads makes no more
// full handshakes than it has requests in flight at the start: every later
// request resumes (a TLS 1.3 peer sends one new ticket per resumed
// handshake, and the handle keeps a ticket for each request in flight).
TEST_F(client_verify, EveryRequestAfterTheFirstWaveResumes) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const int threads : {1, 4, 16}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, TLS " +
                   (version == TLS1_2_VERSION ? "1.2" : "1.3"));
      hssl_client h = ssl_client_new();
      ASSERT_EQ(ssl_client_set_ca(h, pki().root_cert().c_str(), nullptr), 0);
      ASSERT_EQ(ssl_client_set_tls_versions(h, version, version), 0);
      tls_server_options o;
      o.cert_chain = pki().ip_leaf().chain;
      o.key = pki().ip_leaf().key;
      o.min_version = o.max_version = version;
      o.workers = threads;
      tls_frame_server s(std::move(o));
      ASSERT_TRUE(s.ok());
      constexpr int each = 6;
      std::atomic<int> good{0};
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
          for (int i = 0; i < each; ++i) {
            const bytes body = to_bytes("ping");
            unsigned char buf[64];
            ssl_msg req{1, const_cast<unsigned char *>(body.data()), static_cast<int>(body.size()),
                        0};
            ssl_msg r{0, buf, sizeof buf, 0};
            if (ssl_client_send_msg(h, "127.0.0.1", s.port(), &req, &r, nullptr, 1, 0, 20000) ==
                0) {
              good.fetch_add(1);
            }
          }
        });
      }
      for (auto &th : pool) th.join();
      const int total = threads * each;
      EXPECT_EQ(good.load(), total) << log.dump();
      ssl_client_stats st{};
      ASSERT_EQ(ssl_client_get_stats(h, &st), 0);
      EXPECT_LE(st.full_handshakes, static_cast<unsigned long long>(threads));
      EXPECT_EQ(st.full_handshakes + st.resumed_handshakes, static_cast<unsigned long long>(total));
      ASSERT_TRUE(s.wait_handshakes(total, 20000));
      EXPECT_EQ(s.handshakes(), total);
      EXPECT_EQ(static_cast<unsigned long long>(s.resumed_handshakes()), st.resumed_handshakes);
      ssl_client_free(h);
    }
  }
}

// The same through the engine: waves of requests in flight at once on one
// I/O thread; only the first wave makes full handshakes.
TEST_F(client_verify, EveryRequestAfterTheFirstWaveResumesThroughTheEngine) {
  constexpr int wave = 32, waves = 4;
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    hssl_client h = ssl_client_new();
    ASSERT_EQ(ssl_client_set_ca(h, pki().root_cert().c_str(), nullptr), 0);
    ASSERT_EQ(ssl_client_set_tls_versions(h, version, version), 0);
    tls_server_options o;
    o.cert_chain = pki().ip_leaf().chain;
    o.key = pki().ip_leaf().key;
    o.min_version = o.max_version = version;
    o.workers = wave;
    tls_frame_server s(std::move(o));
    ASSERT_TRUE(s.ok());
    hssl_engine e = ssl_engine_new(h, 1);
    ASSERT_NE(e, nullptr);
    const bytes body = to_bytes("ping");
    ssl_msg req{1, const_cast<unsigned char *>(body.data()), static_cast<int>(body.size()), 0};
    int good = 0, resumed = 0;
    for (int w = 0; w < waves; ++w) {
      for (int i = 0; i < wave; ++i) {
        ssl_engine_request r{};
        r.host = "127.0.0.1";
        r.port = s.port();
        r.req = &req;
        r.use_tls = 1;
        r.timeout_ms = 20000;
        unsigned long long id = 0;
        ASSERT_EQ(ssl_engine_submit(e, &r, &id), 0);
      }
      ssl_engine_result results[wave];
      for (int got = 0, tries = 0; got < wave && tries < 60; ++tries) {
        const int k = ssl_engine_poll(e, results, wave - got, 1000);
        ASSERT_GE(k, 0);
        for (int i = 0; i < k; ++i) {
          good += results[i].result == 0 ? 1 : 0;
          resumed += results[i].resumed;
          ssl_free_buffer(results[i].body);
        }
        got += k;
      }
    }
    ssl_engine_stats st{};
    ASSERT_EQ(ssl_engine_get_stats(e, &st), 0);
    ssl_engine_free(e);
    const int total = wave * waves;
    EXPECT_EQ(good, total) << log.dump();
    EXPECT_LE(st.full_handshakes, static_cast<unsigned long long>(wave));
    EXPECT_EQ(st.full_handshakes + st.resumed_handshakes, static_cast<unsigned long long>(total));
    EXPECT_EQ(st.resumed_handshakes, static_cast<unsigned long long>(resumed));
    ASSERT_TRUE(s.wait_handshakes(total, 20000));
    EXPECT_EQ(s.resumed_handshakes(), resumed);
    ssl_client_free(h);
  }
}

// A session verified under one trust store is not resumed once the store
// changes: the new settings verify the peer afresh.
TEST_F(client_verify, SettingsChangeForgetsVerifiedSessions) {
  auto s = server(pki().ip_leaf());
  trust_root();
  ASSERT_EQ(send("127.0.0.1", s->port()), 0);
  ASSERT_EQ(send("127.0.0.1", s->port()), 0);
  EXPECT_EQ(info().resumed, 1);
  ASSERT_EQ(ssl_client_set_ca(c, pki().other_root_cert().c_str(), nullptr), 0);
  EXPECT_EQ(send("127.0.0.1", s->port()), -14);
  // A failed verification leaves nothing to resume either.
  trust_root();
  ASSERT_EQ(send("127.0.0.1", s->port()), 0);
  EXPECT_EQ(info().resumed, 0);
}

// Sixteen threads on one verifying handle, for TLS 1.2 (one session shared)
// and 1.3 (tickets, each used once), with a setter running meanwhile: every
// request succeeds, and the server counts the resumptions the handle counts.
TEST_F(client_verify, SixteenThreadsShareOneHandle) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    ASSERT_EQ(ssl_client_set_tls_versions(c, version, version), 0);
    trust_root();
    tls_server_options o;
    o.cert_chain = pki().ip_leaf().chain;
    o.key = pki().ip_leaf().key;
    o.workers = 16;
    tls_frame_server s(std::move(o));
    ASSERT_TRUE(s.ok());
    const ssl_client_stats before = stats();
    constexpr int threads = 16, each = 4;
    std::atomic<int> good{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          const bytes body = to_bytes("t" + std::to_string(t) + "." + std::to_string(i));
          unsigned char buf[64];
          ssl_msg req{1, const_cast<unsigned char *>(body.data()), static_cast<int>(body.size()),
                      0};
          ssl_msg r{0, buf, sizeof buf, 0};
          if (ssl_client_send_msg(c, "127.0.0.1", s.port(), &req, &r, nullptr, 1, 0, 10000) == 0 &&
              bytes(buf, buf + r.len) == body) {
            good.fetch_add(1);
          }
          if (t == 0 && i == 1) ssl_client_set_deadline_ms(c, 20000);  // drops the sessions
        }
      });
    }
    for (auto &th : pool) th.join();
    EXPECT_EQ(good.load(), threads * each) << log.dump();
    ASSERT_TRUE(s.wait_handshakes(threads * each));
    const ssl_client_stats after = stats();
    EXPECT_EQ(after.requests - before.requests, static_cast<unsigned long long>(threads * each));
    EXPECT_EQ(after.full_handshakes - before.full_handshakes +
                  (after.resumed_handshakes - before.resumed_handshakes),
              static_cast<unsigned long long>(threads * each));
    EXPECT_EQ(static_cast<unsigned long long>(s.resumed_handshakes()),
              after.resumed_handshakes - before.resumed_handshakes)
        << version;
    EXPECT_GT(s.resumed_handshakes(), 0) << version;
  }
}

}  // namespace
}  // namespace quillsec::test
