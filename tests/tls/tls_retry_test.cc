// A would-block in either direction is a retry: ssl_send and ssl_recv on
// non-blocking sessions while the peer renegotiates (TLS 1.2) or asks for a
// key update (TLS 1.3) return 0, record nothing, and the same calls repeated
// later move every byte.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quillsec.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/socket_compat.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"

namespace quillsec::test {
namespace {

using clock = std::chrono::steady_clock;

std::array<int, 3> detail_now() {
  std::array<int, 3> d{-7, -7, -7};
  EXPECT_EQ(ssl_get_detail_error(&d[0], &d[1], &d[2]), 0);
  return d;
}
constexpr std::array<int, 3> sentinel{99, 98, 97};

class retry : public ::testing::Test {
 protected:
  void SetUp() override {
    ssl_init();
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(pair.client && pair.server);
    // No step may hang: blocking calls of either side give up after a while.
    ASSERT_EQ(sock::set_io_timeouts(pair.client.get(), 30000), 0);
    ASSERT_EQ(sock::set_io_timeouts(pair.server.get(), 30000), 0);
  }
  void TearDown() override { ssl_uninit(); }

  test_pki pki;
  tcp_pair pair = make_tcp_pair();
  std::vector<unsigned char> chunk = std::vector<unsigned char>(16384, 0x3C);
};

// The peer asks for a renegotiation and answers the client's new hello only
// once a write has had to wait: the write that follows must wait for the
// peer's handshake bytes (want-read) and is repeated until it goes through.
TEST_F(retry, WriteDuringARenegotiationIsRepeated) {
  ossl_unique<SSL_CTX> peer_ctx = peer_server_ctx(pki, TLS1_2_VERSION, TLS1_2_VERSION);
  ASSERT_NE(peer_ctx, nullptr);
  constexpr std::size_t total = 1 << 20;
  std::promise<void> requested;
  std::promise<void> waited;
  std::shared_future<void> waited_f = waited.get_future().share();
  std::atomic<std::size_t> received{0};
  std::atomic<bool> renegotiated{false};
  peer_thread peer([&] {
    ossl_unique<SSL> ssl = peer_accept(peer_ctx.get(), pair.server.get());
    if (ssl == nullptr) {
      requested.set_value();
      return;
    }
    renegotiated = SSL_renegotiate(ssl.get()) == 1 && SSL_do_handshake(ssl.get()) == 1;
    requested.set_value();
    waited_f.wait_for(std::chrono::seconds(30));
    std::vector<unsigned char> buf(65536);
    while (received < total) {
      const int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl.get());
  });

  hssl_ctx ctx = ssl_create(0);
  hssl_socket s = ssl_connect(ctx, pair.client.get());
  ASSERT_NE(s, nullptr);
  requested.get_future().wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(renegotiated);
  set_nonblocking(pair.client.get(), true);
  ASSERT_TRUE(sock::wait_readable(pair.client.get(), 30000));

  log_capture log;
  SetLastDetailError(sentinel[0], sentinel[1], sentinel[2]);
  unsigned char buf[64];
  // The read takes the peer's request, sends the new hello and has no data.
  EXPECT_EQ(ssl_recv(s, buf, sizeof buf), 0);
  std::size_t sent = 0;
  int repeats = 0;
  bool told = false;
  const auto end = clock::now() + std::chrono::seconds(30);
  while (sent < total && clock::now() < end) {
    const int r = ssl_send(s, chunk.data(), static_cast<int>(chunk.size()));
    ASSERT_GE(r, 0) << log.dump();
    if (r == 0) {
      ++repeats;
      if (!told) {
        told = true;
        waited.set_value();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sent += static_cast<std::size_t>(r);
  }
  if (!told) waited.set_value();
  EXPECT_EQ(sent, total);
  EXPECT_GE(repeats, 1);
  EXPECT_EQ(log.count("ERROR", "ssl_socket::ssl_send", "SSL_write Error. SSL error:2"), 0)
      << log.dump();
  EXPECT_EQ(detail_now(), sentinel);

  set_nonblocking(pair.client.get(), false);
  peer.join();
  EXPECT_EQ(received.load(), total);
  ssl_close(s);
  ssl_destroy(ctx);
}

// A TLS 1.3 peer asks for a key update in the middle of the library's
// writes, which it does not read for a while: reads and writes on the
// non-blocking server session return 0 until they can go on, never fail, and
// every byte arrives under the new keys.
TEST_F(retry, KeyUpdateInTheMiddleOfAWriteIsRepeated) {
  ossl_unique<SSL_CTX> peer_ctx = peer_client_ctx(TLS1_3_VERSION, TLS1_3_VERSION);
  ASSERT_NE(peer_ctx, nullptr);
  constexpr std::size_t total = 4 << 20;
  std::promise<void> filled;
  std::shared_future<void> filled_f = filled.get_future().share();
  std::atomic<std::size_t> received{0};
  std::atomic<bool> updated{false};
  peer_thread peer([&] {
    ossl_unique<SSL> ssl = peer_connect(peer_ctx.get(), pair.client.get());
    if (ssl == nullptr) return;
    filled_f.wait_for(std::chrono::seconds(30));
    updated = SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED) == 1 &&
              SSL_write(ssl.get(), "ping", 4) == 4;
    std::vector<unsigned char> buf(65536);
    while (received < total) {
      const int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  hssl_ctx ctx = ssl_create(1);
  ASSERT_EQ(ssl_set_cert(ctx, pki.cert_path().c_str(), 1, pki.key_path().c_str(), 1), 0);
  hssl_socket s = ssl_accept(ctx, pair.server.get());
  ASSERT_NE(s, nullptr);
  set_nonblocking(pair.server.get(), true);

  log_capture log;
  SetLastDetailError(sentinel[0], sentinel[1], sentinel[2]);
  std::size_t sent = 0;
  bool told = false;
  std::string got;
  const auto end = clock::now() + std::chrono::seconds(60);
  while ((sent < total || got.size() < 4) && clock::now() < end) {
    int w = 0;
    if (sent < total) {
      w = ssl_send(s, chunk.data(), static_cast<int>(chunk.size()));
      ASSERT_GE(w, 0) << log.dump();
      sent += static_cast<std::size_t>(w);
      // The peer reads nothing until the session's buffers are full.
      if (w == 0 && !told) {
        told = true;
        filled.set_value();
      }
    }
    unsigned char buf[64];
    const int r = ssl_recv(s, buf, sizeof buf);
    ASSERT_GE(r, 0) << log.dump();
    got.append(reinterpret_cast<char *>(buf), static_cast<std::size_t>(r));
    if (w == 0 && r == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!told) filled.set_value();
  EXPECT_EQ(sent, total);
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(detail_now(), sentinel);

  set_nonblocking(pair.server.get(), false);
  peer.join();
  EXPECT_TRUE(updated);
  EXPECT_EQ(received.load(), total);
  ssl_close(s);
  ssl_destroy(ctx);
}

}  // namespace
}  // namespace quillsec::test
