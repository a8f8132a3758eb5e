// The frame server against clients that misbehave: broken and oversize
// frames, clients that trickle or stall, floods beyond max_connections,
// handlers that refuse, and a stop with requests in flight.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillsec.h"
#include "server/server_support.h"
#include "support/log_capture.h"
#include "support/socket_compat.h"

namespace quillsec::test {
namespace {

const std::string key16 = "0123456789abcdef";

class ServerLimits : public ::testing::Test {
 protected:
  void SetUp() override { ssl_init(); }
  void TearDown() override { ssl_uninit(); }
};

// Whether the log has an INFO line of the server whose message contains
// text.
bool logged(const log_capture &log, const std::string &level, const std::string &text) {
  for (const log_entry &e : log.entries()) {
    if (e.level == level && e.func == "ssl_server" && e.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// One request and its echo on an open connection.
bool echo_on(int fd, const std::string &body) {
  const bytes frame = request_frame(5, body);
  if (!send_all(fd, frame.data(), static_cast<int>(frame.size()))) return false;
  const bytes reply = read_frame(fd);
  return reply.size() == body.size() + 64 &&
         std::equal(body.begin(), body.end(), reply.begin() + 32);
}

bool send_bytes(int fd, const bytes &b) {
  return send_all(fd, b.data(), static_cast<int>(b.size()));
}

TEST_F(ServerLimits, BadFramesCloseOnlyTheirConnection) {
  log_capture log;
  running_server server;
  ASSERT_EQ(ssl_server_set_key(server.get(), key16.c_str()), 0);
  ASSERT_TRUE(server.listen());
  const auto with_length = [](std::uint32_t n) {
    bytes f = request_frame(1, "x");
    f[24] = static_cast<unsigned char>(n >> 24);
    f[25] = static_cast<unsigned char>(n >> 16);
    f[26] = static_cast<unsigned char>(n >> 8);
    f[27] = static_cast<unsigned char>(n);
    return f;
  };
  bytes bad_trailer = request_frame(1, "body");
  bad_trailer.back() ^= 1;
  bytes http = to_bytes("GET / HTTP/1.0\r\n\r\n" + std::string(20, ' '));
  bytes wrong_key = request_frame(1, "secret", std::string("another key 1234"));
  struct {
    const char *what;
    bytes frame;
    const char *line;
  } cases[] = {
      {"wrong magic", http, "not a frame (magic 0x47455420, body length 538976288); closing"},
      {"too long", with_length(0x100001), "frame too long (body length 1048577); closing"},
      {"top bit set", with_length(0x80000001u), "frame too long (body length 2147483649)"},
      {"no body", with_length(0), "cannot decode the request: the frame has no body; closing"},
      {"trailer", bad_trailer, "trailer does not match the body; closing"},
      {"wrong key", wrong_key, "cannot decode the request: wrong key or bad padding; closing"},
  };
  unsigned long long n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fd_guard fd = connect_to(server.port());
    ASSERT_TRUE(send_bytes(fd.get(), c.frame));
    EXPECT_TRUE(closed_by_server(fd.get()));
    ++n;
    ASSERT_TRUE(server.wait_for([&](const ssl_server_stats &s) { return s.bad_frames == n; }));
    EXPECT_TRUE(logged(log, "INFO", c.line)) << log.dump();
  }
  // The server goes on; an encrypted request under the right key is fine.
  fd_guard fd = connect_to(server.port());
  EXPECT_TRUE(echo_on(fd.get(), "still here"));
  const ssl_server_stats st = server.stats();
  EXPECT_EQ(st.requests, 1u);
  EXPECT_EQ(st.connections, n + 1);

  // Without a key an encrypted request cannot be read.
  running_server keyless;
  ASSERT_TRUE(keyless.listen());
  fd_guard enc = connect_to(keyless.port());
  ASSERT_TRUE(send_bytes(enc.get(), request_frame(1, "secret", key16)));
  EXPECT_TRUE(closed_by_server(enc.get()));
  ASSERT_TRUE(keyless.wait_for([](const ssl_server_stats &s) { return s.bad_frames == 1; }));
  EXPECT_TRUE(logged(log, "INFO", "it is encrypted and no key was given")) << log.dump();
}

TEST_F(ServerLimits, FramesThatArriveTogetherOrInPiecesAreAnsweredInOrder) {
  running_server server;
  ASSERT_TRUE(server.listen());
  fd_guard fd = connect_to(server.port());
  bytes two = request_frame(1, "first");
  const bytes second = request_frame(2, "second");
  two.insert(two.end(), second.begin(), second.end());
  // The start of a third frame comes with them, its rest later.
  const bytes third = request_frame(3, "third");
  two.insert(two.end(), third.begin(), third.begin() + 10);
  ASSERT_TRUE(send_bytes(fd.get(), two));
  for (const char *body : {"first", "second"}) {
    const bytes reply = read_frame(fd.get());
    ASSERT_EQ(reply.size(), std::strlen(body) + 64u);
    EXPECT_EQ(std::string(reply.begin() + 32, reply.end() - 32), body);
  }
  ASSERT_TRUE(send_bytes(fd.get(), bytes(third.begin() + 10, third.end())));
  const bytes reply = read_frame(fd.get());
  EXPECT_EQ(std::string(reply.begin() + 32, reply.end() - 32), "third");
  EXPECT_TRUE(server.wait_for([](const ssl_server_stats &s) { return s.replies == 3; }));
}

// A client that sends a byte now and then keeps its connection for no
// longer than frame_timeout_ms from the frame's first byte, however often
// the bytes come; an idle one for idle_timeout_ms. Neither holds up the
// others.
TEST_F(ServerLimits, TricklingAndIdleClientsAreCutOff) {
  log_capture log;
  running_server server;
  ASSERT_EQ(ssl_server_set_limits(server.get(), 0, 300, 200), 0);
  ASSERT_TRUE(server.listen());
  fd_guard trickling = connect_to(server.port());
  const bytes frame = request_frame(1, std::string(64, 'x'));
  std::atomic<bool> cut{false};
  std::size_t sent = 0;
  std::thread t([&] {
    // A byte every 40 ms: the frame would take 5 s to arrive.
    for (; sent < frame.size() && !cut.load(); ++sent) {
      if (sock::send(trickling.get(), &frame[sent], 1) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  fd_guard idle = connect_to(server.port());
  EXPECT_TRUE(echo_on(idle.get(), "one request, then nothing"));
  EXPECT_TRUE(closed_by_server(trickling.get()));
  cut = true;
  t.join();
  EXPECT_LT(sent, frame.size());
  EXPECT_TRUE(closed_by_server(idle.get()));
  ASSERT_TRUE(server.wait_for([](const ssl_server_stats &s) { return s.open_connections == 0; }));
  const ssl_server_stats st = server.stats();
  EXPECT_EQ(st.timed_out, 1u);  // the idle one is not counted
  EXPECT_EQ(st.replies, 1u);
  EXPECT_TRUE(logged(log, "INFO", "frame incomplete after 300 ms; closing")) << log.dump();
  EXPECT_TRUE(logged(log, "INFO", "idle for 200 ms; closing")) << log.dump();
}

// A connection that waits for a deferred reply is neither idle nor slow:
// it outlives both time-outs and then gets its reply.
TEST_F(ServerLimits, ADeferredReplyWaitsAsLongAsItTakes) {
  std::atomic<unsigned long long> token{0};
  running_server server([&](const ssl_server_request &rq, ssl_msg &) {
    token = rq.token;
    return 1;
  });
  ASSERT_EQ(ssl_server_set_limits(server.get(), 0, 100, 100), 0);
  ASSERT_TRUE(server.listen());
  fd_guard fd = connect_to(server.port());
  ASSERT_TRUE(send_bytes(fd.get(), request_frame(4, "take your time")));
  ASSERT_TRUE(server.wait_for([](const ssl_server_stats &s) { return s.requests == 1; }));
  // Well past both limits.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.stats().open_connections, 1u);
  bytes body = to_bytes("done");
  ssl_msg reply{4, body.data(), 4, 0};
  ASSERT_EQ(ssl_server_reply(server.get(), token, &reply), 0);
  const bytes got = read_frame(fd.get());
  EXPECT_EQ(std::string(got.begin() + 32, got.end() - 32), "done");
  EXPECT_EQ(server.stats().timed_out, 0u);
}

// Beyond max_connections new clients are accepted and closed at once with
// a reset, never left waiting in the listen queue; the ones served go on,
// and a place that frees up is taken by the next client.
TEST_F(ServerLimits, AFloodBeyondMaxConnectionsIsRefusedAtOnce) {
  log_capture log;
  running_server server;
  ASSERT_EQ(ssl_server_set_limits(server.get(), 3, 0, 0), 0);
  ASSERT_TRUE(server.listen());
  std::vector<fd_guard> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(connect_to(server.port()));
    ASSERT_TRUE(echo_on(served.back().get(), "in"));
  }
  constexpr int flood = 40;
  std::vector<fd_guard> refused;
  for (int i = 0; i < flood; ++i) refused.push_back(connect_to(server.port()));
  for (fd_guard &fd : refused) EXPECT_TRUE(closed_by_server(fd.get()));
  ASSERT_TRUE(server.wait_for([&](const ssl_server_stats &s) { return s.refused == flood; }));
  for (fd_guard &fd : served) EXPECT_TRUE(echo_on(fd.get(), "still in"));
  served.pop_back();
  ASSERT_TRUE(server.wait_for([](const ssl_server_stats &s) { return s.open_connections == 2; }));
  fd_guard next = connect_to(server.port());
  EXPECT_TRUE(echo_on(next.get(), "my turn"));
  const ssl_server_stats st = server.stats();
  EXPECT_EQ(st.connections, 4u);
  EXPECT_EQ(st.refused, static_cast<unsigned long long>(flood));
  EXPECT_TRUE(logged(log, "INFO", "refused: 3 connections are open")) << log.dump();
}

// A big reply to a client that reads slowly arrives whole; one to a client
// that does not read at all is given up after frame_timeout_ms.
TEST_F(ServerLimits, RepliesToSlowReadersArriveWholeOrTimeOut) {
  log_capture log;
  const std::string big(0x100000, 'r');
  running_server server([&](const ssl_server_request &, ssl_msg &reply) {
    std::memcpy(reply.buf, big.data(), big.size());
    reply.len = static_cast<int>(big.size());
    return 0;
  });
  ASSERT_EQ(ssl_server_set_limits(server.get(), 0, 1000, 0), 0);
  ASSERT_TRUE(server.listen());
  fd_guard reader = connect_to(server.port());
  ASSERT_TRUE(send_bytes(reader.get(), request_frame(1, "big one")));
  const bytes got = read_frame(reader.get());
  ASSERT_EQ(got.size(), big.size() + 64);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 32));

  // A client with a small receive window that reads nothing: the reply
  // cannot go out within the time-out.
  fd_guard stalled(sock::tcp_socket(AF_INET));
  const int small = 4096;
  ASSERT_EQ(sock::set_option(stalled.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock::native_of(stalled.get()), reinterpret_cast<sockaddr *>(&to), sizeof to),
            0);
  // Requests for more than the system buffers for one socket (a few MiB).
  constexpr int asked = 16;
  bytes requests;
  for (int i = 0; i < asked; ++i) {
    const bytes f = request_frame(1, "never read");
    requests.insert(requests.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(send_bytes(stalled.get(), requests));
  ASSERT_TRUE(server.wait_for([](const ssl_server_stats &s) { return s.timed_out == 1; }));
  EXPECT_TRUE(closed_by_server(stalled.get()));
  const ssl_server_stats st = server.stats();
  EXPECT_LT(st.replies, 1u + asked);
  EXPECT_EQ(st.requests, st.replies + 1);
  EXPECT_TRUE(logged(log, "INFO", "reply not taken within 1000 ms; closing")) << log.dump();
}

TEST_F(ServerLimits, TheHandlerDecidesWhatHappensToItsConnection) {
  log_capture log;
  hssl_server self = nullptr;
  running_server server([&](const ssl_server_request &rq, ssl_msg &reply) {
    const std::string what(reinterpret_cast<const char *>(rq.body),
                           static_cast<std::size_t>(rq.len));
    if (what == "close") return -1;
    if (what == "seven") return 7;
    if (what == "empty") {
      reply.len = 0;
      return 0;
    }
    if (what == "null") {
      reply.buf = nullptr;
      reply.len = 4;
      return 0;
    }
    if (what == "throw") throw std::runtime_error("handler failed");
    if (what == "own buffer") {
      static const unsigned char mine[] = "from the handler's own bytes";
      reply.buf = const_cast<unsigned char *>(mine);
      reply.len = sizeof mine - 1;
      return 0;
    }
    // Answered through ssl_server_reply from inside the handler: that
    // reply is the one sent, whether the handler then returns 1 or 0.
    static unsigned char inside[] = "answered inside";
    ssl_msg r{rq.cmd, inside, sizeof inside - 1, 0};
    EXPECT_EQ(ssl_server_reply(self, rq.token, &r), 0);
    std::memcpy(reply.buf, "ignored", 7);
    reply.len = 7;
    return what == "inside, then 0" ? 0 : 1;
  });
  self = server.get();
  ASSERT_TRUE(server.listen());
  struct {
    const char *request;
    const char *reply;  // null: the connection is closed
    const char *line;
  } cases[] = {
      {"close", nullptr, nullptr},
      {"seven", nullptr, nullptr},
      {"empty", nullptr, "a reply of 0 bytes cannot be framed; closing"},
      {"null", nullptr, "a reply of 4 bytes cannot be framed; closing"},
      {"throw", nullptr, "the handler threw; closing"},
      {"own buffer", "from the handler's own bytes", nullptr},
      {"inside, then 1", "answered inside", nullptr},
      {"inside, then 0", "answered inside", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    fd_guard fd = connect_to(server.port());
    ASSERT_TRUE(send_bytes(fd.get(), request_frame(2, c.request)));
    if (c.reply == nullptr) {
      EXPECT_TRUE(closed_by_server(fd.get()));
    } else {
      const bytes got = read_frame(fd.get());
      ASSERT_GE(got.size(), 64u);
      EXPECT_EQ(std::string(got.begin() + 32, got.end() - 32), c.reply);
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(log, "ERROR", c.line)) << log.dump();
    }
  }
}

// Stop lets the requests in flight finish within the grace, then closes
// the rest; afterwards no token is taken and nobody is accepted.
TEST_F(ServerLimits, StopLetsRequestsInFlightFinishWithinTheGrace) {
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered in the grace" : "grace runs out");
    std::mutex m;
    std::vector<unsigned long long> tokens;
    running_server server([&](const ssl_server_request &rq, ssl_msg &) {
      std::lock_guard lock(m);
      tokens.push_back(rq.token);
      return 1;
    });
    ASSERT_TRUE(server.listen("127.0.0.1", 2));
    constexpr int in_flight = 3;
    std::vector<fd_guard> clients;
    for (int i = 0; i < in_flight; ++i) {
      clients.push_back(connect_to(server.port()));
      ASSERT_TRUE(send_bytes(clients.back().get(), request_frame(1, "pending")));
    }
    fd_guard idle = connect_to(server.port());
    ASSERT_TRUE(server.wait_for([&](const ssl_server_stats &s) {
      return s.requests == in_flight && s.open_connections == in_flight + 1;
    }));
    std::thread stopper([&] { server.stop(answer ? 60000 : 200); });
    // The idle connection goes at once, and new clients are refused while
    // the others are still being answered.
    EXPECT_TRUE(closed_by_server(idle.get()));
    bool refused = false;
    for (int i = 0; i < 2000 && !refused; ++i) {
      refused = !connect_loopback(static_cast<int>(server.port()));
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
    if (answer) {
      std::lock_guard lock(m);
      for (unsigned long long t : tokens) {
        bytes body = to_bytes("in time");
        ssl_msg reply{1, body.data(), static_cast<int>(body.size()), 0};
        EXPECT_EQ(ssl_server_reply(server.get(), t, &reply), 0);
      }
    }
    for (fd_guard &c : clients) {
      const bytes got = read_frame(c.get());
      if (answer) {
        EXPECT_EQ(std::string(got.begin() + 32, got.end() - 32), "in time");
      } else {
        EXPECT_TRUE(got.empty());
      }
    }
    stopper.join();
    bytes body = to_bytes("too late");
    ssl_msg reply{1, body.data(), static_cast<int>(body.size()), 0};
    std::lock_guard lock(m);
    for (unsigned long long t : tokens) EXPECT_EQ(ssl_server_reply(server.get(), t, &reply), -1);
    EXPECT_FALSE(connect_loopback(static_cast<int>(server.port())));
    EXPECT_EQ(server.stats().replies, answer ? 3u : 0u);
  }
}

TEST_F(ServerLimits, AStopFromTheHandlerEndsTheServer) {
  hssl_server self = nullptr;
  running_server server([&](const ssl_server_request &rq, ssl_msg &reply) {
    echo_handler(rq, reply);
    EXPECT_EQ(ssl_server_stop(self, 5000), 0);  // returns at once
    return 0;
  });
  self = server.get();
  ASSERT_TRUE(server.listen());
  fd_guard fd = connect_to(server.port());
  EXPECT_TRUE(echo_on(fd.get(), "last one"));
  EXPECT_TRUE(closed_by_server(fd.get()));
}

TEST_F(ServerLimits, SettersAndListenRefuseWhatCannotWork) {
  log_capture log;
  // The line of the refusal begins with text.
  const auto refused = [&](int r, const char *func, const std::string &text) {
    EXPECT_EQ(r, -1) << text;
    bool found = false;
    for (const log_entry &e : log.entries()) {
      found = found || (e.level == "ERROR" && e.func == func && e.message.rfind(text, 0) == 0);
    }
    EXPECT_TRUE(found) << text << "\n" << log.dump();
  };
  server_ptr s(ssl_server_new());
  refused(ssl_server_set_handler(nullptr, echo_handler_c, nullptr), "ssl_server_set_handler",
          "ssl_server_set_handler parameter error");
  refused(ssl_server_set_handler(s.get(), nullptr, nullptr), "ssl_server_set_handler",
          "ssl_server_set_handler parameter error");
  refused(ssl_server_listen(s.get(), "127.0.0.1", 0, 1), "ssl_server_listen",
          "no handler (ssl_server_set_handler)");
  ASSERT_EQ(ssl_server_set_handler(s.get(), echo_handler_c, nullptr), 0);
  refused(ssl_server_set_reply_mode(s.get(), 2), "ssl_server_set_reply_mode",
          "mode 2 is not -1, 0 or 1");
  refused(ssl_server_set_limits(s.get(), -1, 0, 0), "ssl_server_set_limits",
          "a limit is negative (-1, 0, 0)");
  refused(ssl_server_set_tls(s.get(), "/nonexistent/cert.pem", nullptr, nullptr),
          "ssl_server_set_tls", "/nonexistent/cert.pem: ");
  refused(ssl_server_set_client_ca(s.get(), "/nonexistent/ca.pem", 1), "ssl_server_set_client_ca",
          "/nonexistent/ca.pem: ");
  for (const auto &[address, port, threads] :
       {std::tuple{static_cast<const char *>(nullptr), 0u, 1}, std::tuple{"127.0.0.1", 65536u, 1},
        std::tuple{"127.0.0.1", 0u, -1}, std::tuple{"127.0.0.1", 0u, 257}}) {
    refused(ssl_server_listen(s.get(), address, port, threads), "ssl_server_listen",
            "ssl_server_listen parameter error");
  }
  refused(ssl_server_listen(s.get(), "localhost", 0, 1), "ssl_server_listen",
          "localhost is not a numeric IPv4 or IPv6 address");
  ASSERT_EQ(ssl_server_set_reply_mode(s.get(), 1), 0);
  refused(ssl_server_listen(s.get(), "127.0.0.1", 0, 1), "ssl_server_listen",
          "AES replies need a key (ssl_server_set_key)");
  ASSERT_EQ(ssl_server_set_reply_mode(s.get(), -1), 0);

  // A port that is taken: detail error 1 with the socket's error.
  running_server other;
  ASSERT_TRUE(other.listen());
  EXPECT_EQ(ssl_server_listen(s.get(), "127.0.0.1", other.port(), 1), -1);
  int code = 0, ssl_error = 0, sys_error = 0;
  ASSERT_EQ(ssl_get_detail_error(&code, &ssl_error, &sys_error), 0);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(sys_error, sock::err::address_in_use);

  // Once listening, nothing changes any more, and it listens once.
  ASSERT_EQ(ssl_server_listen(s.get(), "127.0.0.1", 0, 1), 0);
  refused(ssl_server_set_key(s.get(), "k"), "ssl_server_set_key", "the server has started already");
  refused(ssl_server_listen(s.get(), "127.0.0.1", 0, 1), "ssl_server_listen",
          "the server has started already");
  EXPECT_EQ(ssl_server_stop(s.get(), 0), 0);
  EXPECT_EQ(ssl_server_stop(s.get(), 0), 0);
  refused(ssl_server_stop(nullptr, 0), "ssl_server_stop", "ssl_server_stop parameter error");
  ssl_server_stats st{};
  EXPECT_EQ(ssl_server_get_stats(nullptr, &st), -1);
  EXPECT_EQ(ssl_server_get_stats(s.get(), nullptr), -1);
  EXPECT_EQ(ssl_server_port(nullptr), 0u);
  ssl_server_free(nullptr);
}

// Many clients on many threads against four I/O threads.
TEST_F(ServerLimits, FourThreadsServeManyClients) {
  running_server server;
  ASSERT_TRUE(server.listen("127.0.0.1", 4));
  constexpr int threads = 16, each = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        bytes in = to_bytes(body);
        ssl_msg req{static_cast<unsigned>(i), in.data(), static_cast<int>(in.size()), 0};
        unsigned char out[64];
        ssl_msg rsp{0, out, sizeof out, 0};
        if (ssl_tcp_send_msg("127.0.0.1", server.port(), &req, &rsp, nullptr, 0, 0, 20000) == 0 &&
            std::string(reinterpret_cast<char *>(out), static_cast<std::size_t>(rsp.len)) == body) {
          ++good;
        }
      }
    });
  }
  for (auto &c : clients) c.join();
  EXPECT_EQ(good.load(), threads * each);
  ASSERT_TRUE(server.wait_for([](const ssl_server_stats &s) { return s.open_connections == 0; }));
  const ssl_server_stats st = server.stats();
  EXPECT_EQ(st.connections, static_cast<unsigned long long>(threads * each));
  EXPECT_EQ(st.replies, static_cast<unsigned long long>(threads * each));
}

#if !defined(_WIN32)
// With no descriptor left the server neither spins nor fails: it says so
// once in a while, and takes the clients that wait as soon as descriptors
// free up. The server runs in a child process, whose descriptor limit is
// lowered to leave room for two connections; the clients are this one.
TEST_F(ServerLimits, RunningOutOfDescriptorsPausesAcceptingAndRecovers) {
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> pauses{0};
    ssl_set_log_callback(
        [](const char *line, void *n) {
          if (std::strstr(line, "no descriptor left") != nullptr)
            ++*static_cast<std::atomic<int> *>(n);
        },
        &pauses);
    hssl_server s = ssl_server_new();
    if (ssl_server_set_handler(s, echo_handler_c, nullptr) != 0 ||
        ssl_server_listen(s, "127.0.0.1", 0, 1) != 0) {
      _exit(2);
    }
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    }
    // Every number below the limit in use but two.
    for (int fd = 0; fd < highest; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0) ::dup2(to_child[0], fd);
    }
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = static_cast<rlim_t>(highest + 1 + 2);
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(3);
    const unsigned port = ssl_server_port(s);
    if (::write(to_parent[1], &port, sizeof port) != sizeof port) _exit(4);
    char go = 0;
    if (::read(to_child[0], &go, 1) != 1) _exit(5);
    ssl_server_stats st{};
    for (int i = 0; i < 20000 && st.replies < 6; ++i) {
      ssl_server_get_stats(s, &st);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ssl_server_free(s);
    _exit(pauses.load() > 0 && st.replies == 6 ? 0 : 6);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  unsigned port = 0;
  ASSERT_EQ(::read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  // Six clients at once, where two fit: each is answered in turn as the
  // ones before it go.
  std::vector<fd_guard> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(connect_to(port));
    ASSERT_TRUE(send_bytes(clients.back().get(), request_frame(1, "wait for it")));
  }
  for (fd_guard &c : clients) {
    const bytes got = read_frame(c.get());
    EXPECT_EQ(std::string(got.begin() + 32, got.end() - 32), "wait for it");
    c.reset();
  }
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(to_parent[0]);
  ::close(to_child[1]);
}

// With too few descriptors for its listening socket and its threads'
// pollers, listen fails and the server can be freed; with enough it
// listens. In a child process, under a lowered descriptor limit.
TEST_F(ServerLimits, ListenWithoutDescriptorsForItsPollersFails) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Two threads: the second can fail once the first has started.
    const auto attempt = [] {
      hssl_server s = ssl_server_new();
      const bool ok = ssl_server_set_handler(s, echo_handler_c, nullptr) == 0 &&
                      ssl_server_listen(s, "127.0.0.1", 0, 2) == 0;
      ssl_server_free(s);
      return ok;
    };
    // Once while descriptors are free: the sanitizers' type checks need
    // one the first time they meet a type.
    if (!attempt()) _exit(2);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    }
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = static_cast<rlim_t>(highest + 1 + 32);
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(3);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    bool listened = false;
    for (int free_now = 0; free_now <= 8 && !listened; ++free_now) {
      for (int i = 0; i < free_now && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
      }
      listened = attempt();
      for (int i = 0; i < free_now; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) _exit(4);  // the failed listen kept a descriptor
        taken.push_back(fd);
      }
    }
    _exit(listened ? 0 : 5);
  }
  // Bounded: a listen or free that hangs is a failure, not a stuck test.
  int status = 0;
  pid_t done = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "the child hung";
    return;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace
}  // namespace quillsec::test
