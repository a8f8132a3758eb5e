// TLS contexts: kinds, the library's TLS policy against a hostile system
// configuration, certificates and keys.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdlib>
#include <string>

#include "quillsec.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/run_command.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"
#include "tls/ssl_ctx.h"
#include "tls/ssl_socket.h"

namespace quillsec::test {
namespace {

std::array<int, 3> detail_now() {
  std::array<int, 3> d{-7, -7, -7};
  EXPECT_EQ(ssl_get_detail_error(&d[0], &d[1], &d[2]), 0);
  return d;
}

TEST(SslCtx, ClientAndServerKindsHaveContexts) {
  ssl_init();
  log_capture log;
  hssl_ctx client = ssl_create(0);
  hssl_ctx server = ssl_create(1);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client->native(), nullptr);
  ASSERT_NE(server->native(), nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(client->native()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(client->native()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(server->native()), 0);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(server->native()), 0);
  // A record that already holds a context keeps it.
  SSL_CTX *before = client->native();
  EXPECT_EQ(client->ssl_create(1), -1);
  EXPECT_EQ(client->native(), before);
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  EXPECT_EQ(ssl_destroy(client), 0);
  EXPECT_EQ(ssl_destroy(server), 0);
  ssl_uninit();
}

TEST(SslCtx, OtherKindsGiveAHandleWithoutContext) {
  ssl_init();
  for (unsigned int type : {2u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(type);
    SetLastDetailError(99, 98, 97);
    log_capture log;
    hssl_ctx ctx = ssl_create(type);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->native(), nullptr);
    // OpenSSL recorded nothing: the line shows the library's placeholder.
    EXPECT_TRUE(
        log.has_error("ssl_ctx::ssl_create", "SSL_CTX_new failed! Error:no OpenSSL error queued"))
        << log.dump();
    EXPECT_EQ(detail_now(), (std::array{51, 0, 0}));
    // Every later use fails; destroying it succeeds.
    log.clear();
    EXPECT_EQ(ssl_set_cert(ctx, "cert.pem", SSL_FILETYPE_PEM, "key.pem", SSL_FILETYPE_PEM), -1);
    EXPECT_TRUE(log.entries().empty()) << log.dump();
    EXPECT_EQ(ssl_destroy(ctx), 0);
  }
  ssl_uninit();
}

TEST(SslCtx, NullHandlesAreParameterErrors) {
  ssl_init();
  log_capture log;
  EXPECT_EQ(ssl_destroy(nullptr), -1);
  EXPECT_EQ(ssl_set_cert(nullptr, "c", SSL_FILETYPE_PEM, "k", SSL_FILETYPE_PEM), -1);
  EXPECT_TRUE(log.has_error("ssl_destroy", "ssl_destroy parameter error")) << log.dump();
  EXPECT_TRUE(log.has_error("ssl_set_cert", "ssl_set_cert parameter error")) << log.dump();
  EXPECT_EQ(log.entries().size(), 2u);
  ssl_uninit();
}

TEST(SslSetCert, AcceptsOnlyAMatchingCertificateAndKey) {
  ssl_init();
  test_pki pki;
  ASSERT_TRUE(pki.ok());
  const std::string missing = pki.dir().file("missing.pem");
  struct row {
    const char *what;
    const char *cert;
    int cert_type;
    const char *key;
    int key_type;
    int result;
  };
  const row rows[] = {
      {"matching pair", pki.cert_path().c_str(), SSL_FILETYPE_PEM, pki.key_path().c_str(),
       SSL_FILETYPE_PEM, 0},
      {"unrelated key", pki.cert_path().c_str(), SSL_FILETYPE_PEM, pki.other_key_path().c_str(),
       SSL_FILETYPE_PEM, -1},
      {"missing certificate", missing.c_str(), SSL_FILETYPE_PEM, pki.key_path().c_str(),
       SSL_FILETYPE_PEM, -1},
      {"missing key", pki.cert_path().c_str(), SSL_FILETYPE_PEM, missing.c_str(), SSL_FILETYPE_PEM,
       -1},
      {"key file as certificate", pki.key_path().c_str(), SSL_FILETYPE_PEM, pki.key_path().c_str(),
       SSL_FILETYPE_PEM, -1},
      {"PEM read as DER", pki.cert_path().c_str(), SSL_FILETYPE_ASN1, pki.key_path().c_str(),
       SSL_FILETYPE_PEM, -1},
      {"unknown file type", pki.cert_path().c_str(), 7, pki.key_path().c_str(), SSL_FILETYPE_PEM,
       -1},
      {"null certificate path", nullptr, SSL_FILETYPE_PEM, pki.key_path().c_str(), SSL_FILETYPE_PEM,
       -1},
      {"null key path", pki.cert_path().c_str(), SSL_FILETYPE_PEM, nullptr, SSL_FILETYPE_PEM, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    hssl_ctx ctx = ssl_create(1);
    SetLastDetailError(99, 98, 97);
    log_capture log;
    EXPECT_EQ(ssl_set_cert(ctx, r.cert, r.cert_type, r.key, r.key_type), r.result);
    EXPECT_TRUE(log.entries().empty()) << log.dump();
    EXPECT_EQ(detail_now(), (std::array{99, 98, 97}));
    // Nothing reads a rejection's OpenSSL errors, so none are left behind.
    EXPECT_EQ(ERR_peek_error(), 0u);
    ssl_destroy(ctx);
  }
  ssl_uninit();
}

// The system's OpenSSL configuration asks for TLS 1.3 only, PSK ciphers and
// security level 0; the library's contexts keep their own policy.
void check_policy_under_hostile_configuration() {
  test_pki pki;  // made before the configuration is in force
  ASSERT_TRUE(pki.ok());
  temp_dir conf;
  const std::string conf_file = conf.file("openssl.cnf");
  write_file(conf_file,
             "openssl_conf = conf_sect\n"
             "[conf_sect]\n"
             "ssl_conf = ssl_sect\n"
             "[ssl_sect]\n"
             "system_default = system_default_sect\n"
             "[system_default_sect]\n"
             "MinProtocol = TLSv1.3\n"
             "CipherString = PSK@SECLEVEL=0\n");
#if defined(_WIN32)
  ASSERT_EQ(_putenv_s("OPENSSL_CONF", conf_file.c_str()), 0);
#else
  ASSERT_EQ(setenv("OPENSSL_CONF", conf_file.c_str(), 1), 0);
#endif
  ssl_init();

  // The configuration is in force for a context made straight from OpenSSL.
  ossl_unique<SSL_CTX> plain(SSL_CTX_new(TLS_client_method()));
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(SSL_CTX_get_min_proto_version(plain.get()), TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_get_security_level(plain.get()), 0);

  hssl_ctx client = ssl_create(0);
  hssl_ctx server = ssl_create(1);
  ASSERT_NE(client->native(), nullptr);
  ASSERT_NE(server->native(), nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(client->native()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(client->native()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(server->native()), 0);
  EXPECT_EQ(SSL_CTX_get_security_level(client->native()), 2);
  EXPECT_EQ(SSL_CTX_get_security_level(server->native()), 2);

  // A TLS 1.2 client handshake with a certificate cipher, against a peer
  // that sets its own policy.
  ossl_unique<SSL_CTX> peer_ctx = peer_server_ctx(pki, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_set_cipher_list(peer_ctx.get(), "DEFAULT"), 1);
  tcp_pair pair = make_tcp_pair();
  std::string version;
  {
    peer_thread peer([&] {
      ossl_unique<SSL> ssl = peer_accept(peer_ctx.get(), pair.server.get());
      ASSERT_NE(ssl, nullptr);
      version = SSL_get_version(ssl.get());
      SSL_shutdown(ssl.get());
    });
    hssl_socket s = ssl_connect(client, pair.client.get());
    EXPECT_NE(s, nullptr);
    if (s != nullptr) ssl_close(s);
  }
  EXPECT_EQ(version, "TLSv1.2");

  ssl_destroy(client);
  ssl_destroy(server);
  ssl_uninit();
}

// OpenSSL reads its configuration once, at its first use in a process, so
// the case runs in a fresh process of its own (the test program started
// again for this case only), where that first use comes after OPENSSL_CONF
// is set.
TEST(TlsPolicy, SystemConfigurationDoesNotChangeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        check_policy_under_hostile_configuration();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillsec::test
