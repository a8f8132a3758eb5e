// The client handle's setters, snapshots and counters, without a peer: each
// setter's checks with its line, what a snapshot keeps, and the files the
// setters read (made with the openssl command).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <thread>

#include "client/ssl_client.h"
#include "quillsec.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/test_pki.h"

namespace quillsec::test {
namespace {

struct handle_guard {
  hssl_client c = ssl_client_new();
  ~handle_guard() { ssl_client_free(c); }
};

class client_settings_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ssl_init();
    ASSERT_NE(h.c, nullptr);
  }
  void TearDown() override { ssl_uninit(); }
  const client_settings &now() { return (snap = h.c->snapshot())->settings; }

  handle_guard h;
  std::shared_ptr<const client_snapshot> snap;
  log_capture log;
};

// A new handle verifies the chain and the name against the system's trust
// store, and offers TLS 1.2 to 1.3.
TEST_F(client_settings_test, NewHandleVerifiesAndOffersBothVersions) {
  const client_settings &s = now();
  EXPECT_EQ(static_cast<int>(s.level()), 2);
  EXPECT_EQ(s.trust, nullptr);
  EXPECT_EQ(s.min_version, 0x0303);
  EXPECT_EQ(s.max_version, 0x0304);
  EXPECT_TRUE(s.reuse);
  EXPECT_EQ(s.deadline_ms, 0);
  EXPECT_TRUE(s.pins.empty());
  EXPECT_TRUE(s.peer_name.empty());

  ssl_client_stats st{1, 1, 1, 1};
  ASSERT_EQ(ssl_client_get_stats(h.c, &st), 0);
  EXPECT_EQ(st.requests + st.full_handshakes + st.resumed_handshakes + st.verify_failures, 0u);
  ssl_client_info info{};
  EXPECT_EQ(ssl_client_get_last_info(h.c, &info), -1);  // no request yet
  EXPECT_EQ(ssl_client_get_stats(nullptr, &st), -1);
  EXPECT_EQ(ssl_client_get_stats(h.c, nullptr), -1);
  EXPECT_EQ(ssl_client_get_last_info(nullptr, &info), -1);
  EXPECT_EQ(ssl_client_get_last_info(h.c, nullptr), -1);
  ssl_client_free(nullptr);
}

// Every bad value fails with the setter's own line, which names the cause,
// and changes nothing; a null handle is the setter's parameter error.
TEST_F(client_settings_test, SettersRefuseBadInputAndSayWhy) {
  const std::string long_name(254, 'a');
  struct bad {
    const char *func;
    const char *cause;  // the line's text, or its start for a file's reason
    int (*call)(hssl_client, const std::string &);
  };
  const char *pins = "pins: expected sha256// followed by 44 Base64 characters";
  const char *versions = "each must be 0x0303 (TLS 1.2) or 0x0304 (TLS 1.3), the lowest first";
  const bad cases[] = {
      {"ssl_client_set_verify", "verify level 3 is not 0, 1 or 2",
       [](hssl_client c, const std::string &) { return ssl_client_set_verify(c, 3); }},
      {"ssl_client_set_verify", "verify level -1 is not 0, 1 or 2",
       [](hssl_client c, const std::string &) { return ssl_client_set_verify(c, -1); }},
      {"ssl_client_set_peer_name",
       "the peer name holds a character other than a letter, a digit, \"-\", \"_\" and \".\"",
       [](hssl_client c, const std::string &) { return ssl_client_set_peer_name(c, "bad name"); }},
      {"ssl_client_set_peer_name", "the peer name is longer than 253 characters",
       [](hssl_client c, const std::string &n) { return ssl_client_set_peer_name(c, n.c_str()); }},
      {"ssl_client_set_pins", pins,
       [](hssl_client c, const std::string &) { return ssl_client_set_pins(c, "sha256//short"); }},
      {"ssl_client_set_pins", pins,
       [](hssl_client c, const std::string &) {
         // The right length, but a second pin without its prefix.
         return ssl_client_set_pins(
             c, "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;AAAAAAAAAAAAAAAAAAAAAA");
       }},
      {"ssl_client_set_pins", pins,
       [](hssl_client c, const std::string &) {
         return ssl_client_set_pins(c, "sha1//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
       }},
      {"ssl_client_set_pins", pins,
       [](hssl_client c, const std::string &) {
         return ssl_client_set_pins(c, "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;");
       }},
      {"ssl_client_set_tls_versions", versions,
       [](hssl_client c, const std::string &) {
         return ssl_client_set_tls_versions(c, 0x0304, 0x0303);
       }},
      {"ssl_client_set_tls_versions", versions,
       [](hssl_client c, const std::string &) {
         return ssl_client_set_tls_versions(c, 0x0301, 0x0303);
       }},
      {"ssl_client_set_tls_versions", versions,
       [](hssl_client c, const std::string &) {
         return ssl_client_set_tls_versions(c, 0x0303, 0x0305);
       }},
      {"ssl_client_set_deadline_ms", "deadline of -1 ms: it cannot be negative",
       [](hssl_client c, const std::string &) { return ssl_client_set_deadline_ms(c, -1); }},
      {"ssl_client_set_ca", "no/such/ca.pem: ",
       [](hssl_client c, const std::string &) {
         return ssl_client_set_ca(c, "no/such/ca.pem", nullptr);
       }},
      {"ssl_client_set_ca", "no/such/folder: ",
       [](hssl_client c, const std::string &) {
         return ssl_client_set_ca(c, nullptr, "no/such/folder");
       }},
      {"ssl_client_set_cert", "no/such/cert.pem: ",
       [](hssl_client c, const std::string &) {
         return ssl_client_set_cert(c, "no/such/cert.pem", nullptr, nullptr);
       }},
  };
  const std::uint64_t before = h.c->snapshot()->generation;
  for (const bad &b : cases) {
    log.clear();
    EXPECT_EQ(b.call(h.c, long_name), -1) << b.func;
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u) << b.func << ": " << log.dump();
    const auto &e = entries[0];
    EXPECT_EQ(e.level, "ERROR");
    EXPECT_EQ(e.func, b.func);
    EXPECT_NE(e.message.find(b.cause), std::string::npos) << b.func << ": " << log.dump();
    log.clear();
    EXPECT_EQ(b.call(nullptr, long_name), -1);
    EXPECT_TRUE(log.has_error(b.func, std::string(b.func) + " parameter error")) << log.dump();
  }
  EXPECT_EQ(h.c->snapshot()->generation, before);
}

TEST_F(client_settings_test, GoodValuesArePublishedAndOldSnapshotsStay) {
  const auto first = h.c->snapshot();
  ASSERT_EQ(ssl_client_set_verify(h.c, 1), 0);
  ASSERT_EQ(ssl_client_set_peer_name(h.c, "device.test"), 0);
  ASSERT_EQ(ssl_client_set_tls_versions(h.c, 0x0303, 0x0304), 0);
  ASSERT_EQ(ssl_client_set_session_reuse(h.c, 0), 0);
  ASSERT_EQ(ssl_client_set_deadline_ms(h.c, 250), 0);
  ASSERT_EQ(ssl_client_set_pins(h.c,
                                "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;"
                                "sha256////////////////////////////////////////////8="),
            0);
  const client_settings &s = now();
  EXPECT_EQ(static_cast<int>(s.level()), 1);
  EXPECT_EQ(s.peer_name, "device.test");
  EXPECT_EQ(s.max_version, 0x0304);
  EXPECT_FALSE(s.reuse);
  EXPECT_EQ(s.deadline_ms, 250);
  EXPECT_EQ(s.pins.size(), 2u);
  EXPECT_EQ(snap->generation, first->generation + 6);

  // The snapshot a request started with is unchanged.
  EXPECT_EQ(static_cast<int>(first->settings.level()), 2);
  EXPECT_EQ(first->settings.max_version, 0x0304);
  EXPECT_TRUE(first->settings.reuse);

  // Null and "" restore the defaults; an IP literal is a peer name.
  ASSERT_EQ(ssl_client_set_peer_name(h.c, "::1"), 0);
  EXPECT_EQ(now().peer_name, "::1");
  ASSERT_EQ(ssl_client_set_peer_name(h.c, nullptr), 0);
  ASSERT_EQ(ssl_client_set_pins(h.c, ""), 0);
  EXPECT_TRUE(now().peer_name.empty());
  EXPECT_TRUE(now().pins.empty());
}

// The default level: 2, with or without a trust store, except for pins
// without one (the pins are then the whole check); an explicit level wins.
TEST_F(client_settings_test, TrustStoreIsReadAtOnceAndPinsAloneAreTheTrust) {
  test_pki pki;
  ASSERT_TRUE(pki.ok());
  const char *pin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // A file with no certificate in it (a key) is refused as well.
  EXPECT_EQ(ssl_client_set_ca(h.c, pki.key_path().c_str(), nullptr), -1);
  EXPECT_EQ(now().trust, nullptr);
  ASSERT_EQ(ssl_client_set_pins(h.c, pin), 0);
  EXPECT_EQ(static_cast<int>(now().level()), 0);

  ASSERT_EQ(ssl_client_set_ca(h.c, pki.cert_path().c_str(), nullptr), 0) << log.dump();
  EXPECT_NE(now().trust, nullptr);
  EXPECT_EQ(static_cast<int>(now().level()), 2);
  ASSERT_EQ(ssl_client_set_ca(h.c, nullptr, pki.dir().path().string().c_str()), 0);
  ASSERT_EQ(ssl_client_set_verify(h.c, 0), 0);
  EXPECT_EQ(static_cast<int>(now().level()), 0);  // an explicit level wins
  ASSERT_EQ(ssl_client_set_ca(h.c, nullptr, nullptr), 0);
  EXPECT_EQ(now().trust, nullptr);
  ASSERT_EQ(ssl_client_set_verify(h.c, 1), 0);
  EXPECT_EQ(static_cast<int>(now().level()), 1);  // pins and the system's store

  handle_guard fresh;
  ASSERT_EQ(ssl_client_set_pins(fresh.c, pin), 0);
  ASSERT_EQ(ssl_client_set_pins(fresh.c, nullptr), 0);
  EXPECT_EQ(static_cast<int>(fresh.c->snapshot()->settings.level()), 2);
}

TEST_F(client_settings_test, ClientCertificateMustMatchItsKey) {
  test_pki pki;
  ASSERT_TRUE(pki.ok());
  EXPECT_EQ(
      ssl_client_set_cert(h.c, pki.cert_path().c_str(), pki.other_key_path().c_str(), nullptr), -1);
  EXPECT_NE(log.dump().find("does not belong"), std::string::npos) << log.dump();
  EXPECT_EQ(now().identity, nullptr);

  ASSERT_EQ(ssl_client_set_cert(h.c, pki.cert_path().c_str(), pki.key_path().c_str(), nullptr), 0);
  EXPECT_NE(now().identity, nullptr);

  // An encrypted key: only with its pass phrase, never a prompt.
  const std::string enc = pki.dir().file("enc_key.pem");
  ASSERT_EQ(run_command({"openssl", "pkey", "-in", pki.key_path(), "-aes-128-cbc", "-passout",
                         "pass:s3cret", "-out", enc})
                .exit_code,
            0);
  EXPECT_EQ(ssl_client_set_cert(h.c, pki.cert_path().c_str(), enc.c_str(), nullptr), -1);
  EXPECT_EQ(ssl_client_set_cert(h.c, pki.cert_path().c_str(), enc.c_str(), "wrong"), -1);
  EXPECT_EQ(ssl_client_set_cert(h.c, pki.cert_path().c_str(), enc.c_str(), "s3cret"), 0);

  // Certificate and key in one file.
  const std::string both = pki.dir().file("both.pem");
  write_file(both, read_file(pki.cert_path()) + read_file(pki.key_path()));
  EXPECT_EQ(ssl_client_set_cert(h.c, both.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(ssl_client_set_cert(h.c, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(now().identity, nullptr);
}

// A setter drops the cached sessions, and a session from a request that
// started under the earlier settings is not kept.
TEST_F(client_settings_test, ChangeDropsSessionsOfEarlierSettings) {
  auto make_session = [] {
    session_ptr s(SSL_SESSION_new());
    const unsigned char id[4] = {1, 2, 3, 4};
    SSL_SESSION_set1_id(s.get(), id, sizeof id);
    SSL_SESSION_set_protocol_version(s.get(), TLS1_2_VERSION);
    const unsigned char master[48] = {1};
    SSL_SESSION_set1_master_key(s.get(), master, sizeof master);
    static SSL_CTX *ctx = SSL_CTX_new(TLS_method());  // for a cipher; kept for the process
    SSL_SESSION_set_cipher(s.get(), sk_SSL_CIPHER_value(SSL_CTX_get_ciphers(ctx), 0));
    return s;
  };
  const auto old = h.c->snapshot();
  h.c->sessions().put("k", old->generation, make_session());
  ASSERT_EQ(h.c->sessions().size(), 1u);
  ASSERT_EQ(ssl_client_set_deadline_ms(h.c, 10), 0);
  EXPECT_EQ(h.c->sessions().size(), 0u);
  h.c->sessions().put("k", old->generation, make_session());
  EXPECT_EQ(h.c->sessions().size(), 0u);
  EXPECT_EQ(h.c->sessions().take("k", old->generation), nullptr);
  h.c->sessions().put("k", h.c->snapshot()->generation, make_session());
  EXPECT_EQ(h.c->sessions().size(), 1u);
}

// Setters racing with readers of snapshots (run under ThreadSanitizer too).
TEST_F(client_settings_test, SettersRaceWithSnapshots) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      const auto s = h.c->snapshot();
      ASSERT_GE(s->settings.deadline_ms, 0);
    }
  });
  for (int i = 0; i < 500; ++i) ASSERT_EQ(ssl_client_set_deadline_ms(h.c, i), 0);
  stop = true;
  reader.join();
  EXPECT_EQ(now().deadline_ms, 499);
}

}  // namespace
}  // namespace quillsec::test
