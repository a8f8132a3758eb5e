// quillsec serve as a child process, talked to with frames made by OpenSSL
// alone over plain sockets and an OpenSSL TLS client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/test_pki.h"
#include "tools/tool_support.h"

namespace quillsec::test {
namespace {

const std::string key16 = "0123456789abcdef";

// Puts a limit of 5 s on each later read and write, so that a server which stops answering fails a
// check instead of blocking the test for good. When the connection fails the guard comes back
// empty, and callers test it before use.
fd_guard connect_with_timeouts(int port) {
  fd_guard fd = connect_loopback(port);
  if (fd) {
    timeval tv{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// The reply is a well-formed echo of body: same command, plain, intact
// trailer.
void expect_echo(const std::string &reply, std::uint32_t cmd, const std::string &body) {
  // A frame is a 32-byte header, the body and 32 hex digits of MD5, so the reply to `ping` has 4 +
  // 64 = 68 bytes with the trailer at offset 36. The size is asserted first because substr throws
  // when its start lies past the end. The assertion leaves this function only; the caller goes on.
  ASSERT_EQ(reply.size(), body.size() + 64);
  const frame_fields f = read_fields(reply);
  EXPECT_EQ(f.magic, magic);
  EXPECT_EQ(f.cmd, cmd);
  EXPECT_EQ(f.flag, 0u);
  EXPECT_EQ(f.tranlen, 0);
  EXPECT_EQ(reply.substr(32, body.size()), body);
  EXPECT_EQ(reply.substr(32 + body.size()), md5_hex(body));
}

TEST(ToolServe, EchoesOnManyConnectionsAtOnceAndStopsCleanlyOnSigterm) {
  serve_child serve({});
  ASSERT_NE(serve.port(), 0) << serve.err();
  EXPECT_EQ(serve.out(), "listening on 127.0.0.1:" + std::to_string(serve.port()) + "\n");

  constexpr int clients = 8, requests = 3;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // c is captured by value because the loop changes it while threads already run; the rest is
    // captured by reference and outlives the threads, which are joined below. The threads make no
    // assertions: one that fails returns early, and the count stays below 24.
    threads.emplace_back([&, c] {
      fd_guard fd = connect_with_timeouts(serve.port());
      if (!fd) return;
      for (int i = 0; i < requests; ++i) {
        const std::string body = "client " + std::to_string(c) + " request " + std::to_string(i);
        const std::string frame =
            make_frame(static_cast<std::uint32_t>(100 * c + i), body, false, 0);
        if (!send_all(fd.get(), frame.data(), static_cast<int>(frame.size()))) return;
        const std::string reply = read_frame(fd.get());
        const frame_fields f = read_fields(reply);
        // Commands are 100 * c + i with i below 3, so no two requests share one (client 2, request
        // 1 is 201), and a reply that reached the wrong connection or came out of order is not
        // counted.
        if (reply.size() == body.size() + 64 && f.cmd == static_cast<std::uint32_t>(100 * c + i) &&
            reply.substr(32, body.size()) == body) {
          ++good;
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(good.load(), clients * requests);
  // Requests that arrive together on one connection are answered in order.
  fd_guard fd = connect_with_timeouts(serve.port());
  ASSERT_TRUE(fd);
  const std::string two = make_frame(1, "first", false, 0) + make_frame(2, "second", false, 0);
  ASSERT_TRUE(send_all(fd.get(), two.data(), static_cast<int>(two.size())));
  expect_echo(read_frame(fd.get()), 1, "first");
  expect_echo(read_frame(fd.get()), 2, "second");

  EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
  EXPECT_NE(serve.err().find("stopped after 26 replies, 0 failed exchanges"), std::string::npos)
      << serve.err();
}

TEST(ToolServe, FixedBodyAesRepliesAndReplyHeaderOptions) {
  serve_child serve({"--body", "fixed reply", "--reply", "aes", "--reply-cmd", "99",
                     "--reply-tranlen", "3", "-q"},
                    {"QUILLSEC_KEY=" + key16});
  ASSERT_NE(serve.port(), 0) << serve.err();
  const std::string reply = exchange_plain(serve.port(), make_frame(5, "anything", false, 0));
  const frame_fields f = read_fields(reply);
  EXPECT_EQ(f.cmd, 99u);
  EXPECT_EQ(f.flag, 0xFFFFFFFFu);
  // `fixed reply` is 11 bytes and is padded to one AES block of 16. The header counts the
  // encrypted bytes: body length 16 and tranlen 16 - 3 = 13. The MD5 trailer is taken over the
  // encrypted bytes as well and starts at 32 + 16 = 48.
  ASSERT_EQ(f.body_len, 16u);
  EXPECT_EQ(f.tranlen, 16 - 3);
  EXPECT_EQ(aes_decrypt(key16, reply.substr(32, 16)), "fixed reply");
  EXPECT_EQ(reply.substr(48), md5_hex(reply.substr(32, 16)));
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  EXPECT_TRUE(serve.err().empty()) << serve.err();  // -q
}

TEST(ToolServe, RepliesEncodedLikeTheRequestByDefault) {
  temp_dir dir;
  write_file(dir.file("key"), key16);
  serve_child serve({"--key-file", dir.file("key")});
  ASSERT_NE(serve.port(), 0) << serve.err();
  // Without --reply the server answers in the form of the request: this one is encrypted, the next
  // one plain, both to the same server. The log gives 9 bytes for `under aes`, its length before
  // encryption.
  const std::string enc =
      exchange_plain(serve.port(), make_frame(1, aes_encrypt(key16, "under aes"), true, 0));
  const frame_fields f = read_fields(enc);
  EXPECT_EQ(f.flag, 0xFFFFFFFFu);
  EXPECT_EQ(aes_decrypt(key16, enc.substr(32, f.body_len)), "under aes");
  expect_echo(exchange_plain(serve.port(), make_frame(2, "in the clear", false, 0)), 2,
              "in the clear");
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  EXPECT_NE(serve.err().find("9 bytes aes -> 9 bytes aes"), std::string::npos) << serve.err();
}

TEST(ToolServe, SpeaksTlsWithCertificateFilesAndStopsOnSigint) {
  test_pki pki;
  ASSERT_TRUE(pki.ok());
  serve_child serve({"--tls", "--cert", pki.cert_path(), "--privkey", pki.key_path()});
  ASSERT_NE(serve.port(), 0) << serve.err();
  expect_echo(exchange_tls(serve.port(), make_frame(3, "over tls", false, 0)), 3, "over tls");
  // Plain bytes on the TLS port end that connection only.
  EXPECT_TRUE(exchange_plain(serve.port(), make_frame(4, "not tls", false, 0)).empty());
  expect_echo(exchange_tls(serve.port(), make_frame(5, "again", false, 0)), 5, "again");
  EXPECT_EQ(serve.stop(SIGINT), 0) << serve.err();
  EXPECT_NE(serve.err().find("TLS handshake failed"), std::string::npos) << serve.err();
  EXPECT_NE(serve.err().find("stopped after 2 replies"), std::string::npos) << serve.err();
}

TEST(ToolServe, DropsBadPeersKeepsServingAndStopsDespiteAStalledClient) {
  serve_child serve({"--timeout", "120000"});
  ASSERT_NE(serve.port(), 0) << serve.err();
  std::string long_body = make_frame(1, "x", false, 0);
  // Offset 24 holds the body length, high byte first: 00 10 00 01 is 1048577, one more than 1 MiB.
  // The 4 is given because the first byte is a NUL, at which the string would otherwise end.
  long_body.replace(24, 4, std::string("\x00\x10\x00\x01", 4));
  struct bad {
    std::string bytes;
    const char *logged;
  };
  // Each row is one connection that must get no reply. `GET ` is 47 45 54 20 in ASCII, the number
  // in the message; the spaces bring those bytes to 38, more than a header of 32. The third row
  // fails because this server has no key, the last because its body is empty.
  const bad cases[] = {
      {"GET / HTTP/1.0\r\n\r\n" + std::string(20, ' '), "not a frame (magic 0x47455420"},
      {long_body, "body length 1048577"},
      {make_frame(1, aes_encrypt(key16, "x"), true, 0), "it is encrypted and no key was given"},
      {make_frame(1, "", false, 0), "cannot decode the request"},
  };
  for (const bad &c : cases) {
    EXPECT_TRUE(exchange_plain(serve.port(), c.bytes).empty()) << c.logged;
  }
  // A client that stalls in the middle of a frame does not hold up others.
  fd_guard stalled = connect_with_timeouts(serve.port());
  ASSERT_TRUE(stalled);
  // Four bytes and then silence: the server has to wait for the rest of this header while it
  // serves the next client. Its time-out of 120 s is far longer than the stop below may take, so a
  // stop that waited for this client would show.
  ASSERT_TRUE(send_all(stalled.get(), "\x9e\xba\xac\xe9", 4));
  expect_echo(exchange_plain(serve.port(), make_frame(7, "still here", false, 0)), 7, "still here");
  // Nor the stop: the stalled connection is shut down with the rest.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  // Long before the stalled client's 120 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const std::string err = serve.err();
  for (const bad &c : cases) EXPECT_NE(err.find(c.logged), std::string::npos) << err;
  // The 4 failures are the rows of the table. The stalled client, cut off by the stop, counts
  // neither as a reply nor as a failure.
  EXPECT_NE(err.find("stopped after 1 replies, 4 failed exchanges"), std::string::npos) << err;
}

TEST(ToolServe, IdleAndIncompleteClientsAreClosedAfterTheTimeout) {
  serve_child serve({"--timeout", "300"});
  ASSERT_NE(serve.port(), 0) << serve.err();
  fd_guard idle = connect_with_timeouts(serve.port());
  fd_guard partial = connect_with_timeouts(serve.port());
  ASSERT_TRUE(idle && partial);
  ASSERT_TRUE(send_all(partial.get(), "\x9e\xba", 2));
  char c;
  // recv returns 0 when the other side has closed. Had the 5 s limit of the socket run out
  // instead, it would return -1, so this check also proves who ended the wait.
  EXPECT_EQ(recv(idle.get(), &c, 1, 0), 0);  // closed by the server, well before 5 s
  EXPECT_EQ(recv(partial.get(), &c, 1, 0), 0);
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  EXPECT_NE(serve.err().find("idle for 300 ms"), std::string::npos) << serve.err();
  EXPECT_NE(serve.err().find("frame incomplete after 300 ms"), std::string::npos) << serve.err();
}

TEST(ToolServe, MaxConnectionsRefusesFurtherClientsAtOnce) {
  serve_child serve({"--max-connections", "1"});
  ASSERT_NE(serve.port(), 0) << serve.err();
  fd_guard first = connect_with_timeouts(serve.port());
  ASSERT_TRUE(first);
  const std::string frame = make_frame(1, "ping", false, 0);
  ASSERT_TRUE(send_all(first.get(), frame.data(), static_cast<int>(frame.size())));
  // Reading the reply first makes sure that the server has taken this connection in and counts it
  // before the second client comes.
  expect_echo(read_frame(first.get()), 1, "ping");
  // The second client is closed at once instead of waiting in the listen
  // queue while the first is open...
  fd_guard second = connect_with_timeouts(serve.port());
  ASSERT_TRUE(second);
  char c;
  EXPECT_LE(recv(second.get(), &c, 1, 0), 0);
  // ...and the next one after the first has gone is served.
  first.reset();
  std::string reply;
  // The server may notice the closed connection a little later, and until then new clients are
  // still turned away. Up to 200 tries with 50 ms between them leave it some 10 s.
  for (int i = 0; i < 200 && reply.empty(); ++i) {
    reply = exchange_plain(serve.port(), frame);
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  expect_echo(reply, 1, "ping");
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  EXPECT_NE(serve.err().find("refused: 1 connections are open"), std::string::npos) << serve.err();
  // The summary counts them (1, or more when the next client came before
  // the first one's place was free).
  const std::string err = serve.err();
  const std::size_t summary = err.find("stopped after 2 replies, 0 failed exchanges, ");
  ASSERT_NE(summary, std::string::npos) << err;
  EXPECT_NE(err.find(" refused", summary), std::string::npos) << err;
}

// --delay-ms: each reply comes that much later, the waiting requests of
// many clients at once without a thread each.
TEST(ToolServe, DelayedRepliesComeAfterTheirThinkTime) {
  serve_child serve({"--delay-ms", "300", "--delay-jitter-ms", "50"});
  ASSERT_NE(serve.port(), 0) << serve.err();
  constexpr int clients = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const std::string body = "think " + std::to_string(i);
      // Time is taken before connecting, so it covers the whole exchange. The jitter may add to
      // the 300 ms but not shorten them: a reply that came sooner is not counted.
      const auto start = std::chrono::steady_clock::now();
      const std::string reply = exchange_plain(serve.port(), make_frame(2, body, false, 0));
      const auto waited = std::chrono::steady_clock::now() - start;
      if (reply.size() == body.size() + 64 && reply.substr(32, body.size()) == body &&
          waited >= std::chrono::milliseconds(300)) {
        ++good;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(good.load(), clients);
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  const std::string err = serve.err();
  EXPECT_NE(err.find(" ms"), std::string::npos) << err;
  // `think 0` to `think 9` have 7 bytes, the later ones 8. A delay of 300 to 350 ms begins with a
  // 3, and the search goes no further, as the exact figure varies.
  EXPECT_NE(err.find("-> 7 bytes plain after 3"), std::string::npos) << err;
  EXPECT_NE(err.find("stopped after 20 replies, 0 failed exchanges"), std::string::npos) << err;
}

TEST(ToolServe, MaxRequestsEndsTheServerByItself) {
  serve_child serve({"--max-requests", "2", "-q"});
  ASSERT_NE(serve.port(), 0) << serve.err();
  expect_echo(exchange_plain(serve.port(), make_frame(1, "one", false, 0)), 1, "one");
  expect_echo(exchange_plain(serve.port(), make_frame(2, "two", false, 0)), 2, "two");
  // No signal is sent: the second reply uses up the limit, and the server has to end with status 0
  // within 10 s.
  EXPECT_EQ(serve.wait(std::chrono::seconds(10)), 0) << serve.err();
}

TEST(ToolServe, StartUpErrorsFailBeforeListening) {
  test_pki pki;
  ASSERT_TRUE(pki.ok());
  loopback_listener taken;
  ASSERT_GT(taken.port(), 0);
  struct bad {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  // Wrong options give 64 and a port that is already taken gives 1. The key file passed as a
  // certificate can be read but holds no certificate, hence 65 and not 66.
  const bad cases[] = {
      {{"serve", "--tls"}, 64, "--tls needs --cert FILE and --privkey FILE"},
      {{"serve", "--cert", pki.cert_path()}, 64, "only with --tls"},
      // Bad data (65) is told from a file that cannot be read (66).
      {{"serve", "--tls", "--cert", pki.cert_path(), "--privkey", pki.other_key_path()},
       65,
       "the key does not belong to the certificate"},
      {{"serve", "--tls", "--cert", pki.key_path(), "--privkey", pki.key_path()},
       65,
       "no PEM certificate"},
      {{"serve", "--tls", "--cert", pki.dir().file("missing.pem"), "--privkey", pki.key_path()},
       66,
       "missing.pem: No such file or directory"},
      {{"serve", "--tls", "--cert", pki.cert_path(), "--privkey", pki.dir().file("nope.key")},
       66,
       "nope.key: No such file or directory"},
      {{"serve", "--listen", "localhost"}, 64, "is not a numeric IPv4 or IPv6 address"},
      {{"serve", "--port", "65536"}, 64, "out of range"},
      {{"serve", "--port", std::to_string(taken.port())}, 1, "cannot listen on 127.0.0.1:"},
      {{"serve", "--reply", "sometimes"}, 64, "--reply must be same, plain or aes"},
      {{"serve", "--reply", "aes"}, 64, "AES replies need a key"},
      {{"serve", "--body", ""}, 65, "the body is empty"},
      {{"serve", "--body", "a", "--body-file", "b"}, 64, "not both"},
      {{"serve", "extra"}, 64, "unexpected argument 'extra'"},
  };
  for (const bad &c : cases) {
    // A server that did start would not end by itself, so the run gets a limit of 20 s. The empty
    // standard output checked below shows that no `listening on` line was printed.
    command_result r = run_tool(c.args, {}, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// --client-ca: a client certificate of that CA is required; sessions are
// resumed (TLS 1.2 from the cache, TLS 1.3 from a ticket) and each exchange
// line says so.
TEST(ToolServe, ClientCaRequiresAClientCertificateAndSessionsResume) {
  tool_pki pki;
  ASSERT_TRUE(pki.ok());
  serve_child serve({"--tls", "--cert", pki.file("server.pem"), "--privkey", pki.file("server.key"),
                     "--client-ca", pki.file("ca.pem"), "--timeout", "500"});
  ASSERT_NE(serve.port(), 0) << serve.err();
  const std::string frame = make_frame(4, "hello", false, 0);
  const std::vector<std::string> cert{"-cert", pki.file("client.pem"), "-key",
                                      pki.file("client.key")};
  for (const char *version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const std::string sess = pki.file(version) + ".sess";
    std::vector<std::string> first = cert;
    first.insert(first.end(), {version, "-sess_out", sess});
    command_result a = s_client(serve.port(), first, frame);
    // The echo has the same length as the request, 32 + 5 + 32 = 69 bytes, so the size of the
    // frame serves as the expected size. The second run offers the session file that this one
    // writes, so there is no point in going on when this one fails.
    ASSERT_EQ(a.out.size(), frame.size()) << a.err;
    expect_echo(a.out, 4, "hello");
    std::vector<std::string> again = cert;
    again.insert(again.end(), {version, "-sess_in", sess});
    command_result b = s_client(serve.port(), again, frame);
    EXPECT_EQ(b.out.size(), frame.size()) << b.err;
  }
  // No certificate, or one of another CA: refused in the handshake.
  command_result none = s_client(serve.port(), {}, frame);
  EXPECT_TRUE(none.out.empty());
  command_result stranger = s_client(
      serve.port(), {"-cert", pki.file("stranger.pem"), "-key", pki.file("stranger.key")}, frame);
  EXPECT_TRUE(stranger.out.empty());
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  const std::string err = serve.err();
  EXPECT_NE(err.find("TLS handshake failed: peer did not return a certificate"), std::string::npos)
      << err;
  EXPECT_NE(err.find("TLS handshake failed: client certificate verify failed"), std::string::npos)
      << err;
  EXPECT_NE(err.find("from /CN=quillsec test client"), std::string::npos) << err;
  // Two versions with two runs each give the 4 replies, and the second run of each version gives
  // the 2 resumed sessions. The 2 failures are the client without a certificate and the stranger.
  EXPECT_NE(err.find("stopped after 4 replies, 2 failed exchanges, 2 sessions resumed"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace quillsec::test
