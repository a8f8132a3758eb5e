// The frame server against the library's own clients: ssl_tcp_send_msg and
// the client handle, plain and AES, IPv4 and IPv6, answered at once or
// later from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillsec.h"
#include "server/server_support.h"
#include "support/log_capture.h"

namespace quillsec::test {
namespace {

// Each test gets its own ssl_init and ssl_uninit pair. The locals of a test body, its server among
// them, are destroyed before TearDown runs, so the library stays initialised for as long as they
// live.
class Server : public ::testing::Test {
 protected:
  void SetUp() override { ssl_init(); }
  void TearDown() override { ssl_uninit(); }
};

// Shared by both ends: send_text passes it in mode 1, and the AES test gives the same key to the
// server.
const char key16[] = "0123456789abcdef";

// One request through ssl_tcp_send_msg; the reply's body as text, or the
// result as "error N".
std::string send_text(const char *host, unsigned int port, const std::string &body, int mode,
                      unsigned int cmd = 7, int tranlen = 0, ssl_msg *out = nullptr) {
  std::vector<unsigned char> in(body.begin(), body.end());
  ssl_msg req{cmd, in.data(), static_cast<int>(in.size()), tranlen};
  // Room for 0x100000 (1048576) bytes of reply. rsp.len goes in as this capacity and is read back
  // below as the length of the reply's body.
  std::vector<unsigned char> buf(0x100000);
  ssl_msg rsp{0, buf.data(), static_cast<int>(buf.size()), 0};
  const int r =
      ssl_tcp_send_msg(host, port, &req, &rsp, mode == 1 ? key16 : nullptr, 0, mode, 20000);
  // Copied before the result is checked, so a caller gets it on an error too. Its buf points into
  // the local vector and dangles after the return; only the plain fields may be used.
  if (out != nullptr) *out = rsp;
  if (r != 0) return "error " + std::to_string(r);
  return std::string(buf.begin(), buf.begin() + rsp.len);
}

TEST_F(Server, AnswersPlainAndAesRequestsOverIpv4AndIpv6) {
  for (const char *host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // Declared before the server because its handler captures both by reference: locals are
    // destroyed in reverse order, so they outlive it.
    std::mutex m;
    std::vector<std::string> seen;
    running_server server([&](const ssl_server_request &rq, ssl_msg &reply) {
      {
        std::lock_guard lock(m);
        seen.push_back(
            std::string(reinterpret_cast<const char *>(rq.body), static_cast<std::size_t>(rq.len)) +
            " cmd=" + std::to_string(rq.cmd) + " tranlen=" + std::to_string(rq.tranlen) +
            " enc=" + std::to_string(rq.encrypted) + " peer=" + rq.peer_address +
            " subject=" + rq.peer_subject);
      }
      const std::string answer = "re: " + std::string(reinterpret_cast<const char *>(rq.body),
                                                      static_cast<std::size_t>(rq.len));
      std::memcpy(reply.buf, answer.data(), answer.size());
      reply.len = static_cast<int>(answer.size());
      reply.cmd = rq.cmd + 1;
      reply.tranlen = 2;
      return 0;
    });
    ASSERT_EQ(ssl_server_set_key(server.get(), key16), 0);
    if (!server.listen(host)) continue;
    ssl_msg rsp{};
    EXPECT_EQ(send_text(host, server.port(), "hello", 0, 7, 0, &rsp), "re: hello");
    // The client gets the length less the handler's argument: "re: hello" is 9 bytes and the
    // handler set 2, which gives 7.
    EXPECT_EQ(rsp.tranlen, 9 - 2);
    EXPECT_EQ(send_text(host, server.port(), "secret", 1, 9, 3), "re: secret");
    // A reply is counted once written, which its client may see first.
    ASSERT_TRUE(server.wait_for([](const ssl_server_stats &s) { return s.replies == 2; }));
    ssl_server_stats st = server.stats();
    EXPECT_EQ(st.connections, 2u);
    EXPECT_EQ(st.requests, 2u);
    EXPECT_EQ(st.replies, 2u);
    // The counters are unsigned, so one comparison of their sum with zero covers all three.
    EXPECT_EQ(st.bad_frames + st.timed_out + st.refused, 0u);
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::string("hello cmd=7 tranlen=0 enc=0 peer=") + host + " subject=");
    // tranlen word: the encrypted body's 16 bytes less the argument 3.
    EXPECT_EQ(seen[1], std::string("secret cmd=9 tranlen=13 enc=1 peer=") + host + " subject=");
  }
}

// Replies from a worker thread after the handler has returned, in another
// order than the requests came, while other requests are being read.
TEST_F(Server, DeferredRepliesComeFromAnotherThread) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<unsigned long long, std::string>> work;
  bool done = false;
  running_server server([&](const ssl_server_request &rq, ssl_msg &) {
    // The body is copied into the queue because the worker uses it after this handler has
    // returned. Returning 1 leaves the request open for a later ssl_server_reply with its token.
    std::lock_guard lock(m);
    work.emplace_back(rq.token, std::string(reinterpret_cast<const char *>(rq.body),
                                            static_cast<std::size_t>(rq.len)));
    cv.notify_all();
    return 1;
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 2));
  constexpr int clients = 8;
  std::thread worker([&] {
    std::unique_lock lock(m);
    for (int answered = 0; answered < clients;) {
      // Wait for every request, then answer the newest first.
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return work.size() == clients; })) {
        break;
      }
      while (!work.empty()) {
        auto [token, body] = work.back();
        work.pop_back();
        const std::string answer = "later: " + body;
        std::vector<unsigned char> b(answer.begin(), answer.end());
        ssl_msg reply{3, b.data(), static_cast<int>(b.size()), 0};
        EXPECT_EQ(ssl_server_reply(server.get(), token, &reply), 0);
        // Answered once only.
        EXPECT_EQ(ssl_server_reply(server.get(), token, &reply), -1);
        ++answered;
      }
    }
    done = true;
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < clients; ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      const std::string body = "request " + std::to_string(i);
      if (send_text("127.0.0.1", server.port(), body, 0) == "later: " + body) ++good;
    });
  }
  // The clients return once the worker has answered them, so they can be joined first. Joining the
  // worker afterwards makes the plain read of done below free of a race.
  for (auto &t : threads) t.join();
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(good.load(), clients);
  EXPECT_EQ(ssl_server_reply(server.get(), 12345, nullptr), -1);
  ASSERT_TRUE(server.wait_for([](const ssl_server_stats &s) { return s.replies == clients; }));
  const ssl_server_stats st = server.stats();
  EXPECT_EQ(st.requests, static_cast<unsigned long long>(clients));
  EXPECT_EQ(st.replies, static_cast<unsigned long long>(clients));
}

}  // namespace
}  // namespace quillsec::test
