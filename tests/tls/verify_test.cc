// Verified TLS on caller sockets (ssl_set_verify, ssl_connect_host, and
// ssl_connect at a verify level) against an OpenSSL server with
// certificates of a private PKI made at test time: each case checks the
// result, the detail error, the log line and what the server saw.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "quillsec.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/socket_compat.h"
#include "support/tls_peer.h"
#include "support/tls_server.h"
#include "support/trust_pki.h"
#include "tls/client_ctx.h"
#include "tls/ssl_ctx.h"
#include "tls/ssl_socket.h"

namespace quillsec::test {
namespace {

const trust_pki &pki() {
  return trust_pki::shared();
}

std::array<int, 3> detail_now() {
  std::array<int, 3> d{-7, -7, -7};
  EXPECT_EQ(ssl_get_detail_error(&d[0], &d[1], &d[2]), 0);
  return d;
}

constexpr std::array<int, 3> sentinel{99, 98, 97};

struct session_closer {
  void operator()(hssl_socket s) const { ssl_close(s); }
};
using session_ptr = std::unique_ptr<hssl_socket_st, session_closer>;

// A blocking TCP connection to the server, with time-outs so that no step
// can hang.
fd_guard connect_to(const tls_frame_server &server) {
  fd_guard fd = connect_loopback(server.port(), std::string(server.host()) == "::1");
  EXPECT_TRUE(fd) << "connect failed: " << sock::last_error();
  if (fd) sock::set_io_timeouts(fd.get(), 10000);
  return fd;
}

tls_server_options serving(const pki_leaf &leaf, bool ipv6 = false) {
  tls_server_options o;
  o.cert_chain = leaf.chain;
  o.key = leaf.key;
  o.ipv6 = ipv6;
  o.workers = 1;
  return o;
}

// One request frame and its echo over an open session, with the server's
// independent codec.
void expect_exchange(hssl_socket s) {
  const bytes body = to_bytes("ping");
  const std::uint32_t w[8] = {0x9EBAACE9u, 0x01000000u, 1, 0, 0x42, 0, 4, 4};
  const bytes frame = encode_frame(w, body);
  ASSERT_EQ(ssl_send(s, frame.data(), static_cast<int>(frame.size())),
            static_cast<int>(frame.size()));
  bytes reply(frame.size());
  int got = 0;
  for (int i = 0; i < 100 && got < static_cast<int>(reply.size()); ++i) {
    const int n = ssl_recv(s, reply.data() + got, static_cast<int>(reply.size()) - got);
    ASSERT_GE(n, 0);
    got += n;
  }
  ASSERT_EQ(got, static_cast<int>(reply.size()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), reply.begin() + 32));
}

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    ssl_init();
    ASSERT_TRUE(pki().ok());
    ctx = ssl_create(0);
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override {
    if (ctx != nullptr) ssl_destroy(ctx);
    ssl_uninit();
  }
  hssl_ctx ctx = nullptr;
};

// One handshake: the server's certificate, the trust given to the client,
// the level, the name (null: plain ssl_connect), and the verify result
// expected (X509_V_OK: the session opens and carries a request).
struct verify_case {
  const char *what;
  const pki_leaf &(trust_pki::*leaf)() const;
  bool ipv6;
  const std::string &(trust_pki::*ca_file)() const;
  const std::string &(trust_pki::*ca_dir)() const;
  int level;
  const char *name;
  long expected;
  const char *text;  // OpenSSL's verify text expected in the line
};

TEST_F(Verify, HandshakesCheckChainAndNameAsTheLevelSays) {
  using P = trust_pki;
  const verify_case cases[] = {
      {"name", &P::dns_leaf, false, &P::root_cert, nullptr, 2, "device.test", X509_V_OK, ""},
      {"second name", &P::dns_leaf, false, &P::root_cert, nullptr, 2, "localhost", X509_V_OK, ""},
      {"IPv4 address", &P::ip_leaf, false, &P::root_cert, nullptr, 2, "127.0.0.1", X509_V_OK, ""},
      {"IPv6 address", &P::ip_leaf, true, &P::root_cert, nullptr, 2, "::1", X509_V_OK, ""},
      {"hashed folder", &P::dns_leaf, false, nullptr, &P::root_dir, 2, "device.test", X509_V_OK,
       ""},
      {"wrong CA", &P::dns_leaf, false, &P::other_root_cert, nullptr, 2, "device.test",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "unable to get local issuer certificate"},
      {"expired", &P::expired_leaf, false, &P::root_cert, nullptr, 2, "device.test",
       X509_V_ERR_CERT_HAS_EXPIRED, "certificate has expired"},
      {"self-signed", &P::self_signed_leaf, false, &P::root_cert, nullptr, 2, "device.test",
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self-signed certificate"},
      {"name mismatch", &P::other_name_leaf, false, &P::root_cert, nullptr, 2, "device.test",
       X509_V_ERR_HOSTNAME_MISMATCH, "hostname mismatch"},
      {"IP mismatch", &P::other_name_leaf, false, &P::root_cert, nullptr, 2, "127.0.0.1",
       X509_V_ERR_IP_ADDRESS_MISMATCH, "IP address mismatch"},
      // An address is checked against IP names only, a name against DNS
      // names only.
      {"address of a name-only certificate", &P::dns_leaf, false, &P::root_cert, nullptr, 2,
       "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH, "IP address mismatch"},
      {"name of an address-only certificate", &P::ip_leaf, false, &P::root_cert, nullptr, 2,
       "localhost", X509_V_ERR_HOSTNAME_MISMATCH, "hostname mismatch"},
      // One trailing dot names the same host, checked and sent without it.
      {"trailing dot", &P::dns_leaf, false, &P::root_cert, nullptr, 2, "localhost.", X509_V_OK, ""},
      // A subdomain's certificate is not the parent's.
      {"subdomain", &P::attacker_leaf, false, &P::root_cert, nullptr, 2, "peer-a.test",
       X509_V_ERR_HOSTNAME_MISMATCH, "hostname mismatch"},
      // Level 1: the chain only.
      {"chain only, other name", &P::other_name_leaf, false, &P::root_cert, nullptr, 1,
       "device.test", X509_V_OK, ""},
      {"chain only, plain connect", &P::dns_leaf, false, &P::root_cert, nullptr, 1, nullptr,
       X509_V_OK, ""},
      {"chain only, plain connect, expired", &P::expired_leaf, false, &P::root_cert, nullptr, 1,
       nullptr, X509_V_ERR_CERT_HAS_EXPIRED, "certificate has expired"},
      // Level 2 without a name has nothing to check the name against.
      {"name level, plain connect", &P::dns_leaf, false, &P::root_cert, nullptr, 2, nullptr,
       X509_V_ERR_HOSTNAME_MISMATCH, "hostname mismatch"},
      // Level 0 with a store: nothing is checked.
      {"level 0", &P::self_signed_leaf, false, &P::root_cert, nullptr, 0, "other.test", X509_V_OK,
       ""},
  };
  for (const verify_case &c : cases) {
    SCOPED_TRACE(c.what);
    hssl_ctx client = ssl_create(0);
    ASSERT_NE(client, nullptr);
    const char *file = c.ca_file != nullptr ? (pki().*c.ca_file)().c_str() : nullptr;
    const char *dir = c.ca_dir != nullptr ? (pki().*c.ca_dir)().c_str() : nullptr;
    ASSERT_EQ(ssl_set_verify(client, file, dir, c.level), 0);

    tls_frame_server server(serving((pki().*c.leaf)(), c.ipv6));
    ASSERT_TRUE(server.ok());
    fd_guard fd = connect_to(server);
    ASSERT_TRUE(fd);
    log_capture log;
    SetLastDetailError(sentinel[0], sentinel[1], sentinel[2]);
    session_ptr s(c.name != nullptr ? ssl_connect_host(client, fd.get(), c.name)
                                    : ssl_connect(client, fd.get()));
    if (c.expected == X509_V_OK) {
      ASSERT_NE(s, nullptr) << log.dump();
      EXPECT_EQ(detail_now(), sentinel);
      expect_exchange(s.get());
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(detail_now(), (std::array<int, 3>{57, static_cast<int>(c.expected), 0}));
      EXPECT_TRUE(log.has_error("ssl_socket::ssl_connect",
                                std::string("certificate verify failed: ") + c.text))
          << log.dump();
    }
    s.reset();
    fd.reset();
    ASSERT_TRUE(server.wait_handshakes(1));
    const std::vector<tls_handshake_info> seen = server.handshake_log();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].ok, c.expected == X509_V_OK);
    // SNI goes out for names only, never for addresses.
    const bool named = c.name != nullptr && !tls::is_ip_literal(c.name);
    if (seen[0].ok) {
      std::string sni = named ? c.name : "";
      if (!sni.empty() && sni.back() == '.') sni.pop_back();
      EXPECT_EQ(seen[0].server_name, sni);
    }
    ssl_destroy(client);
  }
}

TEST_F(Verify, WithoutSetVerifyAnyCertificateIsAccepted) {
  // The context as ssl_create makes it: unverified, as it always was.
  tls_frame_server server(serving(pki().self_signed_leaf()));
  ASSERT_TRUE(server.ok());
  fd_guard fd = connect_to(server);
  ASSERT_TRUE(fd);
  session_ptr s(ssl_connect(ctx, fd.get()));
  ASSERT_NE(s, nullptr);
  expect_exchange(s.get());
  // A name given here only goes out as SNI.
  tls_frame_server other(serving(pki().other_name_leaf()));
  ASSERT_TRUE(other.ok());
  fd_guard fd2 = connect_to(other);
  session_ptr s2(ssl_connect_host(ctx, fd2.get(), "device.test"));
  ASSERT_NE(s2, nullptr);
  expect_exchange(s2.get());
  s2.reset();
  ASSERT_TRUE(other.wait_handshakes(1));
  EXPECT_EQ(other.handshake_log()[0].server_name, "device.test");
}

TEST_F(Verify, SetVerifyRefusesBadArgumentsAndKeepsTheEarlierSettings) {
  const std::string missing = pki().dir().file("no-such-file.pem");
  hssl_ctx server = ssl_create(1);
  hssl_ctx broken = ssl_create(7);
  struct {
    const char *what;
    hssl_ctx ctx;
    const char *file, *dir;
    int level;
    const char *func, *line;
  } cases[] = {
      {"null handle", nullptr, pki().root_cert().c_str(), nullptr, 2, "ssl_set_verify",
       "ssl_set_verify parameter error"},
      {"server context without a CA", server, nullptr, nullptr, 2, "ssl_ctx::ssl_set_verify",
       "ssl_set_verify: verify level 2 needs a CA file or folder"},
      {"no context", broken, pki().root_cert().c_str(), nullptr, 2, "ssl_ctx::ssl_set_verify",
       "ssl_set_verify: not a client context"},
      {"level 3", ctx, pki().root_cert().c_str(), nullptr, 3, "ssl_ctx::ssl_set_verify",
       "ssl_set_verify: verify level 3 is not 0, 1 or 2"},
      {"level -1", ctx, pki().root_cert().c_str(), nullptr, -1, "ssl_ctx::ssl_set_verify",
       "ssl_set_verify: verify level -1 is not 0, 1 or 2"},
      {"no CA", ctx, nullptr, nullptr, 1, "ssl_ctx::ssl_set_verify",
       "ssl_set_verify: verify level 1 needs a CA file or folder"},
  };
  for (const auto &c : cases) {
    log_capture log;
    EXPECT_EQ(ssl_set_verify(c.ctx, c.file, c.dir, c.level), -1) << c.what;
    EXPECT_TRUE(log.has_error(c.func, c.line)) << c.what << "\n" << log.dump();
  }
  // Files that cannot be read: refused now, with OpenSSL's reason.
  for (const auto &[file, dir] : {std::pair<const char *, const char *>{missing.c_str(), nullptr},
                                  {pki().dns_leaf().key.c_str(), nullptr},
                                  {nullptr, missing.c_str()}}) {
    log_capture log;
    EXPECT_EQ(ssl_set_verify(ctx, file, dir, 2), -1);
    ASSERT_EQ(log.entries().size(), 1u) << log.dump();
    const std::string named = file != nullptr ? file : dir;
    EXPECT_EQ(
        log.entries()[0].message.rfind("ssl_set_verify: cannot load the CA: " + named + ": ", 0),
        0u)
        << log.dump();
  }
  ssl_destroy(server);
  ssl_destroy(broken);

  // Level 2 with the right root; a failed call after it changes nothing:
  // the self-signed server is still refused.
  ASSERT_EQ(ssl_set_verify(ctx, pki().root_cert().c_str(), nullptr, 2), 0);
  EXPECT_EQ(ssl_set_verify(ctx, missing.c_str(), nullptr, 0), -1);
  tls_frame_server self_signed(serving(pki().self_signed_leaf()));
  fd_guard fd = connect_to(self_signed);
  EXPECT_EQ(session_ptr(ssl_connect_host(ctx, fd.get(), "device.test")), nullptr);
  // Back to level 0: accepted again.
  ASSERT_EQ(ssl_set_verify(ctx, nullptr, nullptr, 0), 0);
  fd_guard fd2 = connect_to(self_signed);
  EXPECT_NE(session_ptr(ssl_connect_host(ctx, fd2.get(), "device.test")), nullptr);
}

TEST_F(Verify, ConnectHostRefusesBadArguments) {
  tls_frame_server server(serving(pki().dns_leaf()));
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(ssl_set_verify(ctx, pki().root_cert().c_str(), nullptr, 2), 0);
  {
    log_capture log;
    EXPECT_EQ(ssl_connect_host(nullptr, 5, "device.test"), nullptr);
    EXPECT_EQ(ssl_connect_host(ctx, 5, nullptr), nullptr);
    EXPECT_EQ(ssl_connect_host(ctx, 5, ""), nullptr);
    EXPECT_EQ(log.count("ERROR", "ssl_connect_host", "ssl_connect_host parameter error"), 3);
  }
  {
    log_capture log;
    EXPECT_EQ(ssl_connect_host(ctx, 0, "device.test"), nullptr);
    EXPECT_TRUE(log.has_error("ssl_socket::ssl_connect", "ssl_connect parameter error"));
  }
  {
    // An address with a zone is neither an address nor a name: nothing is
    // sent.
    fd_guard fd = connect_to(server);
    log_capture log;
    EXPECT_EQ(ssl_connect_host(ctx, fd.get(), "fe80::1%eth0"), nullptr);
    EXPECT_TRUE(log.has_error("ssl_socket::ssl_connect",
                              "peer name \"fe80::1%eth0\" cannot be used: the peer name is not a "
                              "valid address"))
        << log.dump();
  }
  // Names with a leading dot (which OpenSSL would match against any
  // subdomain, so that the attacker's certificate would pass), an empty
  // label or a lone dot are no peer's names: refused before the handshake.
  tls_frame_server attacker(serving(pki().attacker_leaf()));
  ASSERT_TRUE(attacker.ok());
  const std::pair<const char *, const char *> bad[] = {
      {".peer-a.test", "the peer name starts with a dot"},
      {".test", "the peer name starts with a dot"},
      {"peer-a..test", "the peer name has an empty label"},
      {"attacker.peer-a.test..", "the peer name has an empty label"},
      {".", "the peer name is only a dot"},
      {"..", "the peer name starts with a dot"},
  };
  for (const auto &[name, why] : bad) {
    fd_guard fd = connect_to(attacker);
    log_capture log;
    EXPECT_EQ(ssl_connect_host(ctx, fd.get(), name), nullptr) << name;
    EXPECT_TRUE(log.has_error("ssl_socket::ssl_connect",
                              std::string("peer name \"") + name + "\" cannot be used: " + why))
        << log.dump();
  }
  EXPECT_EQ(attacker.handshakes(), 0);
}

// The internal connect with a session to resume: a resumed session skips
// OpenSSL's verification, so the name and the pin are checked on the
// certificate stored in the session.
TEST_F(Verify, ResumedSessionsAreCheckedOnTheirStoredCertificate) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    tls::trust_store store;
    ASSERT_EQ(store.load(pki().root_cert().c_str(), nullptr), nullptr);
    tls::client_config config;
    config.store = &store;
    config.level = tls::verify_level::name;
    config.min_version = config.max_version = version;
    ossl_unique<SSL_CTX> client = tls::make_client_ctx(config);
    ASSERT_NE(client, nullptr);
    tls_server_options o = serving(pki().dns_leaf());
    o.min_version = o.max_version = version;
    tls_frame_server server(o);
    ASSERT_TRUE(server.ok());

    // A full handshake; its session is kept for the next ones.
    ossl_unique<SSL_SESSION> saved;
    {
      fd_guard fd = connect_to(server);
      hssl_socket_st s;
      ASSERT_EQ(s.ssl_connect(client.get(), fd.get(), {tls::verify_level::name, "device.test"}), 0);
      expect_exchange(&s);
      saved.reset(SSL_get1_session(s.native()));
      s.close();
    }
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(SSL_SESSION_is_resumable(saved.get()), 1);

    tls::pin_set pin;
    ASSERT_TRUE(pin.parse(pki().pin_of(pki().dns_leaf().cert)));
    {
      fd_guard fd = connect_to(server);
      hssl_socket_st s;
      ASSERT_EQ(s.ssl_connect(client.get(), fd.get(),
                              {tls::verify_level::name, "localhost", saved.get()}),
                0);
      EXPECT_EQ(SSL_session_reused(s.native()), 1);
      EXPECT_TRUE(pin.matches_peer(s.native()));
      EXPECT_EQ(tls::check_session(s.native(), tls::verify_level::name, "device.test"), X509_V_OK);
      EXPECT_EQ(tls::check_session(s.native(), tls::verify_level::name, "other.test"),
                X509_V_ERR_HOSTNAME_MISMATCH);
      EXPECT_EQ(tls::check_session(s.native(), tls::verify_level::name, "127.0.0.1"),
                X509_V_ERR_IP_ADDRESS_MISMATCH);
      EXPECT_EQ(tls::check_session(s.native(), tls::verify_level::chain, "other.test"), X509_V_OK);
      s.close();
    }
    {
      // Resumed under a name the stored certificate does not carry: the
      // session is refused after the handshake.
      fd_guard fd = connect_to(server);
      log_capture log;
      SetLastDetailError(sentinel[0], sentinel[1], sentinel[2]);
      hssl_socket_st s;
      EXPECT_EQ(s.ssl_connect(client.get(), fd.get(),
                              {tls::verify_level::name, "other.test", saved.get()}),
                -1);
      EXPECT_EQ(s.native(), nullptr);
      EXPECT_EQ(detail_now(), (std::array<int, 3>{57, X509_V_ERR_HOSTNAME_MISMATCH, 0}));
      EXPECT_TRUE(
          log.has_error("ssl_socket::ssl_connect", "certificate verify failed: hostname mismatch"))
          << log.dump();
    }
    ASSERT_TRUE(server.wait_handshakes(3));
    EXPECT_EQ(server.handshakes(), 3);
    EXPECT_EQ(server.resumed_handshakes(), 2);
  }
}

}  // namespace
}  // namespace quillsec::test

namespace quillsec::test {
namespace {

// A verifying client context of the TLS layer for the given versions,
// with a client certificate when identity is given.
ossl_unique<SSL_CTX> layer_client(int version, const tls::client_identity *identity = nullptr) {
  static tls::trust_store store;
  if (!store.loaded()) {
    EXPECT_EQ(store.load(pki().root_cert().c_str(), nullptr), nullptr);
  }
  tls::client_config config;
  config.store = &store;
  config.level = tls::verify_level::name;
  config.identity = identity;
  config.min_version = config.max_version = version;
  const char *why = nullptr;
  ossl_unique<SSL_CTX> made = tls::make_client_ctx(config, &why);
  EXPECT_NE(made, nullptr) << (why != nullptr ? why : "");
  return made;
}

TEST_F(Verify, ClientCertificatesAreSentToServersThatRequireThem) {
  tls::client_identity identity;
  ASSERT_EQ(identity.load(pki().client().chain.c_str(), pki().client_key_encrypted().c_str(),
                          trust_pki::passphrase()),
            nullptr);
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    tls_server_options o = serving(pki().dns_leaf());
    o.client_ca = pki().root_cert();
    tls_frame_server server(o);
    ASSERT_TRUE(server.ok());
    {
      ossl_unique<SSL_CTX> client = layer_client(version, &identity);
      fd_guard fd = connect_to(server);
      hssl_socket_st s;
      ASSERT_EQ(s.ssl_connect(client.get(), fd.get(), {tls::verify_level::name, "device.test"}), 0);
      expect_exchange(&s);
      s.close();
      ASSERT_TRUE(server.wait_handshakes(1));
      EXPECT_EQ(server.handshake_log()[0].client_subject, "/O=Quill Test/CN=quill client");
    }
    {
      // Without one the server refuses: in the handshake with TLS 1.2, at
      // the first read with TLS 1.3 (whose client finishes first).
      ossl_unique<SSL_CTX> client = layer_client(version);
      fd_guard fd = connect_to(server);
      hssl_socket_st s;
      if (s.ssl_connect(client.get(), fd.get(), {tls::verify_level::name, "device.test"}) == 0) {
        EXPECT_EQ(version, TLS1_3_VERSION);
        unsigned char c;
        EXPECT_LT(s.ssl_recv(&c, 1), 0);
      }
      ASSERT_TRUE(server.wait_handshakes(2));
      EXPECT_EQ(server.failed_handshakes(), 1);
    }
  }
}

TEST_F(Verify, TestServerResumesAsItsOptionsSayAndForgetsOnRestart) {
  struct {
    int version;
    bool cache, tickets, resumed;
  } cases[] = {
      {TLS1_2_VERSION, true, true, true},  {TLS1_2_VERSION, false, true, true},
      {TLS1_2_VERSION, true, false, true}, {TLS1_2_VERSION, false, false, false},
      {TLS1_3_VERSION, true, true, true},  {TLS1_3_VERSION, false, true, true},
      {TLS1_3_VERSION, true, false, true}, {TLS1_3_VERSION, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.version << " cache " << c.cache << " tickets " << c.tickets);
    tls_server_options o = serving(pki().dns_leaf());
    o.session_cache = c.cache;
    o.tickets = c.tickets;
    tls_frame_server server(o);
    ASSERT_TRUE(server.ok());
    ossl_unique<SSL_CTX> client = layer_client(c.version);
    ossl_unique<SSL_SESSION> saved;
    // Three connections, each offering the session of the one before;
    // the server restarts before the third.
    for (int i = 0; i < 3; ++i) {
      if (i == 2) server.restart();
      fd_guard fd = connect_to(server);
      hssl_socket_st s;
      ASSERT_EQ(s.ssl_connect(client.get(), fd.get(),
                              {tls::verify_level::name, "device.test", saved.get()}),
                0);
      expect_exchange(&s);
      EXPECT_EQ(SSL_session_reused(s.native()) == 1, i == 1 && c.resumed) << i;
      saved.reset(SSL_get1_session(s.native()));
      s.close();
    }
    ASSERT_TRUE(server.wait_handshakes(3));
    EXPECT_EQ(server.handshakes(), 3);
    EXPECT_EQ(server.resumed_handshakes(), c.resumed ? 1 : 0);
    EXPECT_EQ(server.requests_served(), 3);
  }
}

// A server context at each verify level, against OpenSSL clients that send
// the client certificate, none, or one of another CA: what the server
// accepts, the subject it sees, and resumption at level 2, TLS 1.2 and 1.3.
TEST_F(Verify, ServerContextAsksForClientCertificatesAsTheLevelSays) {
  enum who { anonymous, known, stranger };
  struct level_case {
    int level;
    bool accepted[3];  // by who
  } cases[] = {
      {0, {true, true, true}},
      {1, {true, true, false}},
      {2, {false, true, false}},
  };
  const pki_leaf &client = pki().client();
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const level_case &c : cases) {
      hssl_ctx server = ssl_create(1);
      ASSERT_EQ(
          ssl_set_cert(server, pki().dns_leaf().cert.c_str(), 1, pki().dns_leaf().key.c_str(), 1),
          0);
      ASSERT_EQ(ssl_set_verify(server, c.level > 0 ? pki().root_cert().c_str() : nullptr, nullptr,
                               c.level),
                0);
      ossl_unique<SSL_SESSION> saved;
      for (const who w : {anonymous, known, stranger, known}) {
        const bool again = w == known && saved != nullptr;
        SCOPED_TRACE(testing::Message() << std::hex << version << std::dec << " level " << c.level
                                        << " client " << w << (again ? " resumed" : ""));
        ossl_unique<SSL_CTX> cctx = peer_client_ctx(version, version);
        ASSERT_NE(cctx, nullptr);
        const std::string &cert = w == stranger ? pki().other_root_cert() : client.chain;
        const std::string key = w == stranger ? pki().dir().file("other_root.key") : client.key;
        if (w != anonymous) {
          ASSERT_EQ(SSL_CTX_use_certificate_chain_file(cctx.get(), cert.c_str()), 1);
          ASSERT_EQ(SSL_CTX_use_PrivateKey_file(cctx.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
        }
        tcp_pair pair = make_tcp_pair();
        sock::set_io_timeouts(pair.client.get(), 10000);
        sock::set_io_timeouts(pair.server.get(), 10000);
        std::string subject = "(no session)";
        bool resumed = false;
        peer_thread accepting([&] {
          session_ptr s(ssl_accept(server, pair.server.get()));
          if (s == nullptr) {
            sock::shutdown_both(pair.server.get());
            return;
          }
          X509 *peer = SSL_get0_peer_certificate(s->native());
          char buf[256] = "";
          if (peer != nullptr) X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
          subject = buf;
          resumed = SSL_session_reused(s->native()) == 1;
          ssl_send(s.get(), reinterpret_cast<const unsigned char *>("ok"), 2);
        });
        ossl_unique<SSL> ssl(SSL_new(cctx.get()));
        SSL_set_fd(ssl.get(), pair.client.get());
        if (again) SSL_set_session(ssl.get(), saved.get());
        char reply[2] = {};
        // Under TLS 1.3 a refused certificate shows only after the client's
        // side of the handshake, when the server's alert arrives.
        const bool ok = SSL_connect(ssl.get()) == 1 && peer_read_all(ssl.get(), reply, 2);
        accepting.join();
        ERR_clear_error();
        EXPECT_EQ(ok, c.accepted[w]);
        if (!ok) continue;
        const bool asked = c.level > 0 && w == known;
        EXPECT_EQ(subject, asked ? "/O=Quill Test/CN=quill client" : "");
        EXPECT_EQ(resumed, again);
        if (w == known && !again) saved.reset(SSL_get1_session(ssl.get()));
        SSL_shutdown(ssl.get());
      }
      ssl_destroy(server);
    }
  }
}

}  // namespace
}  // namespace quillsec::test
