// SendWithTimeOut_SELECT and RecvWithTimeOut_SELECT: plain TCP over a
// socket pair the client adopts, TLS over loopback against a peer that
// stalls, splits records or closes.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <cerrno>
#include <chrono>
#include <thread>

#include "client/client_support.h"
#include "client/ssl_tcp_client.h"
#include "detail_error.h"
#include "support/loopback.h"
#include "support/socket_compat.h"

namespace quillsec::test {
namespace {

constexpr const char *send_func = "ssl_tcp_client::SendWithTimeOut_SELECT";
constexpr const char *recv_func = "ssl_tcp_client::RecvWithTimeOut_SELECT";

std::string select_line(int err, int timeout_ms) {
  return "quillsec: select error, errno: " + std::to_string(err) +
         ". time out: " + std::to_string(timeout_ms) + " ms";
}

// A client record on one end of a socket pair (a loopback TCP connection on
// Windows, which has no socketpair); the test holds the other.
class plain_io : public ::testing::Test, public client_test_base {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    tcp_pair p = make_tcp_pair();
    ASSERT_TRUE(p.client && p.server);
    client.adopt_socket(p.client.release(), 0);
    other = p.server.release();
#else
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client.adopt_socket(fds[0], 0);
    other = fds[1];
#endif
  }
  void TearDown() override {
    if (other >= 0) sock::close(other);
  }
  ssl_tcp_client client;
  int other = -1;
};

TEST_F(plain_io, MovesBytesWithTheirLines) {
  const unsigned char out[5] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(client.SendWithTimeOut_SELECT(out, 5, 1000), 5);
  unsigned char got[16];
  ASSERT_EQ(sock::recv(other, got, sizeof got), 5);
  ASSERT_EQ(sock::send(other, "abc", 3), 3);
  EXPECT_EQ(client.RecvWithTimeOut_SELECT(got, sizeof got, 1000), 3);
  EXPECT_TRUE(log.has_info(send_func, "Send len: 5"));
  EXPECT_TRUE(log.has_info(recv_func, "Recv len:3"));
  EXPECT_EQ(log.entries().size(), 2u) << log.dump();
}

TEST_F(plain_io, ReceiveTimesOut) {
  unsigned char buf[8];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.RecvWithTimeOut_SELECT(buf, sizeof buf, 1250), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The milliseconds beyond the whole second count too; the upper bound is
  // only a generous one.
  EXPECT_GE(waited, std::chrono::milliseconds(1240));
  EXPECT_LT(waited, std::chrono::seconds(20));
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, detail_select);
  EXPECT_EQ(d.ssl_error, 0);
  EXPECT_EQ(d.sys_error, sock::err::timed_out);
  EXPECT_TRUE(log.has_info(recv_func, select_line(sock::err::timed_out, 1250))) << log.dump();
  EXPECT_EQ(log.entries().size(), 1u);  // no "Recv len" line: nothing was read
}

TEST_F(plain_io, PeerClosedIsMinusTwo) {
  sock::close(other);
  other = -1;
  unsigned char buf[8];
  EXPECT_EQ(client.RecvWithTimeOut_SELECT(buf, sizeof buf, 1000), -2);
  EXPECT_EQ(fetch_detail().code, detail_receive);
  EXPECT_TRUE(log.has_info(recv_func, "Recv len:-2")) << log.dump();
}

TEST_F(plain_io, SendToAFullPeerTimesOut) {
  // Fill the pair's buffers, then one more byte cannot go.
  std::vector<unsigned char> chunk(65536, 'x');
  set_nonblocking(client.sock(), true);
  while (sock::send(client.sock(), chunk.data(), chunk.size()) > 0) {
  }
  set_nonblocking(client.sock(), false);
  log.clear();
  EXPECT_EQ(client.SendWithTimeOut_SELECT(chunk.data(), 1, 100), 0);
  EXPECT_EQ(fetch_detail().code, detail_select);
  EXPECT_TRUE(log.has_info(send_func, select_line(sock::err::timed_out, 100))) << log.dump();
}

TEST_F(plain_io, SendToAClosedPeerFailsWithoutSignal) {
#if defined(_WIN32)
  // Over TCP a send after an orderly close is still accepted; a reset makes
  // the next send fail, as the closed end of a socket pair does.
  sock::reset_close(other);
  other = -1;
  ASSERT_TRUE(sock::wait_readable(client.sock(), 2000));
#else
  ::close(other);
  other = -1;
#endif
  const unsigned char b = 1;
  EXPECT_EQ(client.SendWithTimeOut_SELECT(&b, 1, 1000), -1);
  const detail d = fetch_detail();
  EXPECT_EQ(d.code, detail_tcp_send);
  EXPECT_EQ(d.sys_error, sock::err::broken_pipe);
  EXPECT_TRUE(log.has_info(send_func, "Send len: -1")) << log.dump();
}

TEST_F(plain_io, FailedWaitIsASelectError) {
  const int s = client.sock();
  sock::close(s);  // the record still holds the number
  unsigned char buf[4];
  EXPECT_EQ(client.RecvWithTimeOut_SELECT(buf, sizeof buf, 100), -1);
  EXPECT_EQ(fetch_detail().code, detail_select);
  EXPECT_TRUE(log.has_info(recv_func, select_line(sock::err::bad_socket, 100))) << log.dump();
  EXPECT_EQ(client.SendWithTimeOut_SELECT(buf, sizeof buf, 100), -1);
  EXPECT_TRUE(log.has_info(send_func, select_line(sock::err::bad_socket, 100))) << log.dump();
  // A negative time-out fails the wait at once.
  EXPECT_EQ(client.RecvWithTimeOut_SELECT(buf, sizeof buf, -5), -1);
  EXPECT_TRUE(log.has_info(recv_func, select_line(sock::err::invalid_argument, -5))) << log.dump();
  client.adopt_socket(-1, 0);
}

// ---- TLS ----------------------------------------------------------------------

// A one-connection TLS 1.2 server on loopback whose writes go through a
// memory BIO, so that the test decides how the record bytes reach the wire.
class tls_server {
 public:
  tls_server() { port_ = static_cast<std::uint16_t>(listener_.port()); }
  ~tls_server() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (conn_ >= 0) sock::close(conn_);
  }
  std::uint16_t port() const { return port_; }

  // Accepts and handshakes (call on a thread while the client connects).
  bool accept() {
    conn_ = listener_.accept().release();
    if (conn_ < 0) return false;
    ssl_ = SSL_new(tls12_server_ctx());
    SSL_set_fd(ssl_, conn_);
    return SSL_accept(ssl_) == 1;
  }
  // Encrypts data as one record and returns its bytes, unsent.
  bytes record(const bytes &data) {
    BIO *mem = BIO_new(BIO_s_mem());
    BIO *sock = SSL_get_wbio(ssl_);
    BIO_up_ref(sock);
    SSL_set0_wbio(ssl_, mem);
    EXPECT_EQ(SSL_write(ssl_, data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    bytes out(static_cast<std::size_t>(BIO_ctrl_pending(mem)));
    BIO_read(mem, out.data(), static_cast<int>(out.size()));
    SSL_set0_wbio(ssl_, sock);
    return out;
  }
  void send_raw(const unsigned char *p, std::size_t n) {
    ASSERT_EQ(sock::send(conn_, p, n), static_cast<int>(n));
  }
  SSL *ssl() { return ssl_; }

 private:
  loopback_listener listener_;
  int conn_ = -1;
  SSL *ssl_ = nullptr;
  std::uint16_t port_ = 0;
};

class tls_io : public ::testing::Test, public client_test_base {
 protected:
  void SetUp() override {
    // The server's certificate is made before the client connects, and the
    // handshake gets a generous time-out: on a loaded machine making a key
    // takes seconds. The waits of each test pass their own time-outs.
    tls12_server_ctx();
    bool accepted = false;
    std::thread t([&] { accepted = server.accept(); });
    const int r = client.tcp_connect("127.0.0.1", server.port(), 1, 0, 20000);
    t.join();
    ASSERT_EQ(r, 0) << log.dump();
    ASSERT_TRUE(accepted);
    log.clear();
  }
  tls_server server;
  ssl_tcp_client client;
};

TEST_F(tls_io, SplitRecordIsRetriedAfterAWouldBlock) {
  const bytes rec = server.record(to_bytes("hello"));
  server.send_raw(rec.data(), 3);
  // The rest goes out once the client has met the cut record (it logs the
  // empty read), so the retry is seen however loaded the machine is.
  std::thread later([&] {
    log.wait_for("INFO", recv_func, "Recv len:0");
    server.send_raw(rec.data() + 3, rec.size() - 3);
  });
  unsigned char buf[64];
  const int r = client.RecvWithTimeOut_SELECT(buf, sizeof buf, 30000);
  later.join();
  ASSERT_EQ(r, 5) << log.dump();
  EXPECT_EQ(bytes(buf, buf + 5), to_bytes("hello"));
  EXPECT_GE(log.count("INFO", recv_func, "Recv len:0"), 1) << log.dump();
  EXPECT_EQ(log.count("INFO", recv_func, "Recv len:5"), 1);
}

TEST_F(tls_io, CloseNotifyIsAReceiveFailureWithCodeSix) {
  SSL_shutdown(server.ssl());
  unsigned char buf[16];
  EXPECT_EQ(client.RecvWithTimeOut_SELECT(buf, sizeof buf, 2000), -1);
  EXPECT_EQ(fetch_detail().code, detail_receive);  // over the TLS read's 56
  EXPECT_TRUE(log.has_info(recv_func, "Recv len:-1")) << log.dump();
}

TEST_F(tls_io, SilentPeerTimesOut) {
  unsigned char buf[16];
  EXPECT_EQ(client.RecvWithTimeOut_SELECT(buf, sizeof buf, 120), 0);
  EXPECT_EQ(fetch_detail().code, detail_select);
  EXPECT_TRUE(log.has_info(recv_func, select_line(sock::err::timed_out, 120))) << log.dump();
}

// A peer that reads slowly: SSL_write reports want-write, each retry waits
// again and logs its two lines, and the whole buffer goes out in the end.
TEST_F(tls_io, WantWriteIsRetriedUntilAllIsWritten) {
  bytes big(2 << 20, 'w');
  std::atomic<std::size_t> got{0};
  std::thread reader([&] {
    // Nothing is read until the write has had to wait (it logs the empty
    // send), so the retry is seen however large the system makes the
    // socket's buffers and however loaded the machine is.
    log.wait_for("INFO", send_func, "Send len: 0");
    unsigned char buf[16384];
    while (got < big.size()) {
      const int n = SSL_read(server.ssl(), buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const int r = client.SendWithTimeOut_SELECT(big.data(), static_cast<int>(big.size()), 30000);
  reader.join();
  EXPECT_EQ(r, static_cast<int>(big.size())) << log.dump();
  EXPECT_EQ(got.load(), big.size());
  // Each retry shows as "Send len: 0"; none is an error line.
  EXPECT_GE(log.count("INFO", send_func, "Send len: 0"), 1);
  EXPECT_EQ(log.count("ERROR", "ssl_socket::ssl_send", "SSL_write Error. SSL error:3"), 0)
      << log.dump();
  EXPECT_EQ(log.count("INFO", send_func, "Send len: " + std::to_string(big.size())), 1);
}

TEST_F(tls_io, PeerNotReadingTimesOutTheSend) {
  bytes big(32 << 20, 'w');
  EXPECT_EQ(client.SendWithTimeOut_SELECT(big.data(), static_cast<int>(big.size()), 150), 0);
  EXPECT_EQ(fetch_detail().code, detail_select);
  EXPECT_TRUE(log.has_info(send_func, select_line(sock::err::timed_out, 150))) << log.dump();
  EXPECT_GE(log.count("INFO", send_func, "Send len: 0"), 1);
}

}  // namespace
}  // namespace quillsec::test
