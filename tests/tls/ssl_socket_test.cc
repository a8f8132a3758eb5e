// TLS sessions on real loopback sockets against OpenSSL peers that do not
// use the library's code.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string>

#include "quillsec.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"

namespace quillsec::test {
namespace {

const auto *bytes(const char *s) {
  return reinterpret_cast<const unsigned char *>(s);
}

struct detail {
  int code = -7, ssl = -7, sys = -7;
  static detail now() {
    detail d;
    EXPECT_EQ(ssl_get_detail_error(&d.code, &d.ssl, &d.sys), 0);
    return d;
  }
  auto tie() const { return std::array{code, ssl, sys}; }
};

// The library as a client on a loopback connection whose other end is an
// OpenSSL server with the test certificate.
class ClientSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ssl_init();
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(pair.client && pair.server);
    ctx = ssl_create(0);
    ASSERT_NE(ctx, nullptr);
    peer_ctx = peer_server_ctx(pki);
    ASSERT_NE(peer_ctx, nullptr);
  }
  void TearDown() override {
    if (ctx != nullptr) ssl_destroy(ctx);
    ssl_uninit();
  }

  test_pki pki;
  tcp_pair pair = make_tcp_pair();
  hssl_ctx ctx = nullptr;
  ossl_unique<SSL_CTX> peer_ctx;
};

TEST_F(ClientSession, ConnectSendReceiveCloseLeavesTheSocketUsable) {
  log_capture log;
  std::string peer_got, peer_after_close;
  int peer_close_error = 0;
  peer_thread peer([&] {
    ossl_unique<SSL> ssl = peer_accept(peer_ctx.get(), pair.server.get());
    ASSERT_NE(ssl, nullptr);
    char buf[5];
    ASSERT_TRUE(peer_read_all(ssl.get(), buf, 5));
    peer_got.assign(buf, 5);
    ASSERT_EQ(SSL_write(ssl.get(), "world", 5), 5);
    // The library's close-notify ends the session...
    char c;
    const int n = SSL_read(ssl.get(), &c, 1);
    peer_close_error = SSL_get_error(ssl.get(), n);
    // ...and the plain socket carries on.
    char raw[5];
    ASSERT_EQ(::recv(pair.server.get(), raw, 5, MSG_WAITALL), 5);
    peer_after_close.assign(raw, 5);
  });

  hssl_socket s = ssl_connect(ctx, pair.client.get());
  ASSERT_NE(s, nullptr) << log.dump();
  EXPECT_EQ(ssl_send(s, bytes("hello"), 5), 5);
  unsigned char buf[16] = {};
  EXPECT_EQ(ssl_recv(s, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "world");
  EXPECT_EQ(ssl_close(s), 0);
  EXPECT_TRUE(send_all(pair.client.get(), "plain", 5));
  peer.join();

  EXPECT_EQ(peer_got, "hello");
  EXPECT_EQ(peer_close_error, SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(peer_after_close, "plain");
  EXPECT_TRUE(log.entries().empty()) << log.dump();
}

}  // namespace
}  // namespace quillsec::test
