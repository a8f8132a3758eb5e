// The frame server over TLS against the client handle and ssl_tcp_send_msg,
// with certificates of a private PKI made at test time: TLS 1.2 and 1.3,
// resumption as both ends count it, client certificates required, optional
// or refused, and handshakes that trickle or never come.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ossl.h"
#include "quillsec.h"
#include "server/server_support.h"
#include "support/log_capture.h"
#include "support/socket_compat.h"
#include "support/trust_pki.h"

namespace quillsec::test {
namespace {

const trust_pki &pki() {
  return trust_pki::shared();
}

// A fatal failure in SetUp skips the test body but not TearDown, so ssl_init is still paired with
// ssl_uninit when the PKI could not be made.
class ServerTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ssl_init();
    ASSERT_TRUE(pki().ok());
  }
  void TearDown() override { ssl_uninit(); }
};

// Lets a unique_ptr own the C handle, so that it is freed on each way out of a test, a failed
// ASSERT included.
struct client_deleter {
  void operator()(hssl_client c) const { ssl_client_free(c); }
};
using client_ptr = std::unique_ptr<hssl_client_st, client_deleter>;

// A handle that verifies the server against the test root, speaking one
// TLS version.
client_ptr verifying_client(int version) {
  client_ptr c(ssl_client_new());
  EXPECT_EQ(ssl_client_set_ca(c.get(), pki().root_cert().c_str(), nullptr), 0);
  EXPECT_EQ(ssl_client_set_tls_versions(c.get(), version, version), 0);
  return c;
}

// One request through the handle; the reply body, or "error N".
std::string ask(hssl_client c, const char *host, unsigned int port, const std::string &body,
                int mode = 0, const char *key = nullptr) {
  bytes in = to_bytes(body);
  ssl_msg req{3, in.data(), static_cast<int>(in.size()), 0};
  unsigned char out[256];
  ssl_msg rsp{0, out, sizeof out, 0};
  // The 1 before mode asks for TLS; mode and key choose the encryption of the body separately, so
  // both can be used together. A reply has to fit the 256 bytes of out.
  const int r = ssl_client_send_msg(c, host, port, &req, &rsp, key, 1, mode, 20000);
  if (r != 0) return "error " + std::to_string(r);
  return std::string(reinterpret_cast<char *>(out), static_cast<std::size_t>(rsp.len));
}

// A TLS server with the test PKI's address certificate, answering with the
// request's body and the client's certificate subject.
class tls_echo {
 public:
  // Sets the certificate but does not listen. Tests first add what they need, such as a key,
  // limits or a client CA, and then call listen on server().
  tls_echo()
      : server_([](const ssl_server_request &rq, ssl_msg &reply) {
          // The subject is empty for a client without a certificate, so "hi" comes back as "hi|".
          // The bar is there in either case and shows where the body ends.
          const std::string answer = std::string(reinterpret_cast<const char *>(rq.body),
                                                 static_cast<std::size_t>(rq.len)) +
                                     "|" + rq.peer_subject;
          std::memcpy(reply.buf, answer.data(), answer.size());
          reply.len = static_cast<int>(answer.size());
          return 0;
        }) {
    EXPECT_EQ(ssl_server_set_tls(get(), pki().ip_leaf().chain.c_str(), pki().ip_leaf().key.c_str(),
                                 nullptr),
              0);
  }
  hssl_server get() const { return server_.get(); }
  running_server &server() { return server_; }

 private:
  running_server server_;
};

TEST_F(ServerTls, ClientHandleResumesItsSessionsInTls12And13) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const char *host : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(testing::Message() << std::hex << version << " " << host);
      // A new server and client for each version and address, so the counters start from zero and
      // no session is carried over from the round before.
      tls_echo echo;
      ASSERT_EQ(ssl_server_set_key(echo.get(), "0123456789abcdef"), 0);
      ASSERT_TRUE(echo.server().listen(host, 2));
      client_ptr c = verifying_client(version);
      constexpr int n = 4;
      // These four requests and the encrypted one below make five connections. The first has no
      // session to resume and does a full handshake; the other four resume, hence n in the checks
      // of both ends.
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(ask(c.get(), host, echo.server().port(), "hi"), "hi|");
      }
      // An encrypted body inside TLS.
      EXPECT_EQ(ask(c.get(), host, echo.server().port(), "both", 1, "0123456789abcdef"), "both|");
      // The client can have its reply before the server has finished with the connection, so the
      // counters are read only once no connection is open.
      ASSERT_TRUE(echo.server().wait_for(
          [](const ssl_server_stats &s) { return s.open_connections == 0; }));
      const ssl_server_stats st = echo.server().stats();
      // Adding an unsigned literal makes the int n unsigned, which avoids a comparison of mixed
      // signs: 4 + 1u is 5u, and 4 + 0u further down is 4u.
      EXPECT_EQ(st.connections, n + 1u);
      EXPECT_EQ(st.replies, n + 1u);
      EXPECT_EQ(st.resumed_handshakes, n + 0u);
      EXPECT_EQ(st.handshake_failures, 0u);
      ssl_client_stats cs{};
      ASSERT_EQ(ssl_client_get_stats(c.get(), &cs), 0);
      EXPECT_EQ(cs.resumed_handshakes, n + 0u);
      ssl_client_info info{};
      ASSERT_EQ(ssl_client_get_last_info(c.get(), &info), 0);
      EXPECT_EQ(info.tls_version, version);
    }
  }
}

// No handle, CA or client certificate is involved here, so the subject after the bar is empty. The
// call's result is an ASSERT because rsp means nothing after a failure.
TEST_F(ServerTls, TheOneCallClientSpeaksTls12ToIt) {
  tls_echo echo;
  ASSERT_TRUE(echo.server().listen());
  bytes in = to_bytes("plain call");
  ssl_msg req{1, in.data(), static_cast<int>(in.size()), 0};
  unsigned char out[64];
  ssl_msg rsp{0, out, sizeof out, 0};
  ASSERT_EQ(ssl_tcp_send_msg("127.0.0.1", echo.server().port(), &req, &rsp, nullptr, 1, 0, 20000),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<std::size_t>(rsp.len)),
            "plain call|");
}

// Client certificates: required or optional, and a client that shows one
// of the CA, none, or one of another CA.
TEST_F(ServerTls, ClientCertificatesAreRequiredOptionalOrRefused) {
  log_capture log;
  const std::string subject = "/O=Quill Test/CN=quill client";
  // One row for each policy and certificate. line is null where the client is served and is read
  // only in the branch for refusals. An optional certificate may be left out, but one that is
  // shown still has to verify.
  struct {
    bool required;
    const char *cert;  // "known", "none", "stranger"
    bool served;
    const char *line;  // the server's line for a refusal
  } cases[] = {
      {true, "known", true, nullptr},
      {true, "none", false, "TLS handshake failed: peer did not return a certificate"},
      {true, "stranger", false, "TLS handshake failed: client certificate verify failed: "},
      {false, "known", true, nullptr},
      {false, "none", true, nullptr},
      {false, "stranger", false, "TLS handshake failed: client certificate verify failed: "},
  };
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << version << std::dec << " required "
                                      << c.required << " " << c.cert);
      // Drops the lines of earlier rows, so that a refusal found below belongs to this one.
      log.clear();
      tls_echo echo;
      ASSERT_EQ(ssl_server_set_client_ca(echo.get(), pki().root_cert().c_str(), c.required), 0);
      ASSERT_TRUE(echo.server().listen());
      client_ptr client = verifying_client(version);
      if (std::string(c.cert) == "known") {
        ASSERT_EQ(ssl_client_set_cert(client.get(), pki().client().chain.c_str(),
                                      pki().client().key.c_str(), nullptr),
                  0);
      } else if (std::string(c.cert) == "stranger") {
        // The certificate shown is the other CA's own root with its key, which does not chain to
        // the root the server was given. For "none" the client is left without a certificate.
        ASSERT_EQ(ssl_client_set_cert(client.get(), pki().other_root_cert().c_str(),
                                      pki().dir().file("other_root.key").c_str(), nullptr),
                  0);
      }
      const std::string got = ask(client.get(), "127.0.0.1", echo.server().port(), "who");
      if (c.served) {
        EXPECT_EQ(got, std::string("who|") + (std::string(c.cert) == "known" ? subject : ""));
        EXPECT_EQ(echo.server().stats().handshake_failures, 0u);
      } else {
        // Any error number will do. In TLS 1.3 a client can finish its side of the handshake
        // before the server judges its certificate, so the refusal may only show when it reads the
        // reply. rfind from position 0 tests for a prefix.
        EXPECT_EQ(got.rfind("error ", 0), 0u) << got;
        ASSERT_TRUE(echo.server().wait_for(
            [](const ssl_server_stats &s) { return s.handshake_failures == 1; }));
        bool found = false;
        for (const log_entry &e : log.entries()) {
          // A substring is searched for, since the verification lines go on with a reason after
          // the colon.
          found = found || (e.level == "INFO" && e.func == "ssl_server" &&
                            e.message.find(c.line) != std::string::npos);
        }
        EXPECT_TRUE(found) << log.dump();
        // The refused client's request must not have been taken as one, whatever the client had
        // already sent.
        EXPECT_EQ(echo.server().stats().requests, 0u);
      }
    }
  }
}

// The bytes of a real ClientHello, made by an OpenSSL client on memory BIOs.
bytes client_hello() {
  ossl_unique<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  ossl_unique<SSL> ssl(SSL_new(ctx.get()));
  BIO *in = BIO_new(BIO_s_mem());
  BIO *out = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs, so they are not freed here and out may be used
  // only while ssl lives.
  SSL_set_bio(ssl.get(), in, out);
  // With nothing to read in the input BIO, the call writes its ClientHello to out and returns -1
  // because it wants the server's answer.
  EXPECT_EQ(SSL_connect(ssl.get()), -1);
  bytes hello(static_cast<std::size_t>(BIO_pending(out)));
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  // Leaves this thread's OpenSSL error queue empty, so that nothing from the unfinished handshake
  // can confuse a later call.
  ERR_clear_error();
  return hello;
}

// A handshake is bounded as a whole from the connection's start: a client
// that trickles its ClientHello a byte at a time, or sends nothing, is cut
// off after frame_timeout_ms, while another is served.
TEST_F(ServerTls, TricklingOrSilentHandshakesAreCutAtTheFrameTimeout) {
  log_capture log;
  tls_echo echo;
  ASSERT_EQ(ssl_server_set_limits(echo.get(), 0, 300, 0), 0);
  ASSERT_TRUE(echo.server().listen());
  const bytes hello = client_hello();
  // Makes sure the trickle cannot finish in time: at 40 ms a byte, 101 bytes take about 4 s, while
  // some 8 bytes go out within the 300 ms.
  ASSERT_GT(hello.size(), 100u);
  fd_guard trickling = connect_to(echo.server().port());
  fd_guard silent = connect_to(echo.server().port());
  std::atomic<bool> cut{false};
  // A plain variable is enough, as only the thread touches it until the join; cut is atomic
  // because both threads use it meanwhile.
  std::size_t sent = 0;
  // Until the join below only EXPECT is used. An ASSERT would return early and destroy a joinable
  // thread, which ends the whole program.
  std::thread t([&] {
    for (; sent < hello.size() && !cut.load(); ++sent) {
      // Sending fails some time after the server has closed the connection, which ends the loop;
      // cut ends it otherwise.
      if (sock::send(trickling.get(), &hello[sent], 1) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  client_ptr c = verifying_client(TLS1_3_VERSION);
  EXPECT_EQ(ask(c.get(), "127.0.0.1", echo.server().port(), "meanwhile"), "meanwhile|");
  EXPECT_TRUE(closed_by_server(silent.get()));
  EXPECT_TRUE(closed_by_server(trickling.get()));
  cut = true;
  t.join();
  EXPECT_LT(sent, hello.size());
  ASSERT_TRUE(echo.server().wait_for([](const ssl_server_stats &s) { return s.timed_out == 2; }));
  // A handshake that runs out of time counts in timed_out and not as a failed one.
  EXPECT_EQ(echo.server().stats().handshake_failures, 0u);
  int lines = 0;
  for (const log_entry &e : log.entries()) {
    // The comparison adds 1 for a matching line and 0 for another; one line is expected for each
    // of the two connections.
    lines +=
        e.message.find("TLS handshake not complete after 300 ms; closing") != std::string::npos;
  }
  EXPECT_EQ(lines, 2) << log.dump();
}

TEST_F(ServerTls, PlainBytesOnTheTlsPortFailOnlyTheirHandshake) {
  log_capture log;
  tls_echo echo;
  ASSERT_TRUE(echo.server().listen());
  fd_guard fd = connect_to(echo.server().port());
  // A well-formed request for a plain server, but its bytes are no TLS record, so the handshake
  // cannot go on.
  const bytes frame = request_frame(1, "not tls");
  ASSERT_TRUE(send_all(fd.get(), frame.data(), static_cast<int>(frame.size())));
  EXPECT_TRUE(closed_by_server(fd.get()));
  ASSERT_TRUE(
      echo.server().wait_for([](const ssl_server_stats &s) { return s.handshake_failures == 1; }));
  // The same server must still serve a proper client after the failure.
  client_ptr c = verifying_client(TLS1_2_VERSION);
  EXPECT_EQ(ask(c.get(), "127.0.0.1", echo.server().port(), "fine"), "fine|");
}

}  // namespace
}  // namespace quillsec::test
