// Faults the request client must survive: many open descriptors, a silent
// peer, many threads at once, a peer that drops the reply half-way.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <set>
#include <thread>

#include "client/client_support.h"
#include "detail_error.h"

namespace quillsec::test {
namespace {

// Each test here runs once per transport, and the base supplies the log that failed checks print.
class faults : public ::testing::TestWithParam<transport>, public client_test_base {
 protected:
  // The 30 s default is far longer than a call that works needs, so only a test passing its own
  // time-out should ever see one expire.
  int call(test_peer &p, const bytes &body, ssl_msg &rsp, int timeout_ms = 30000) {
    ssl_msg req{9, const_cast<unsigned char *>(body.data()), static_cast<int>(body.size()), 0};
    return ssl_tcp_send_msg(p.host(), p.port(), &req, &rsp, nullptr, GetParam().tls, 0, timeout_ms);
  }
};

// Two pairings cover both settings of each flag without all four combinations: plain TCP over IPv4
// and TLS over IPv6.
INSTANTIATE_TEST_SUITE_P(transports, faults,
                         ::testing::Values(transport{false, false}, transport{true, true}),
                         transport_name);

// Descriptors above select's 1024 limit: the waits still work.
TEST_P(faults, ManyOpenDescriptors) {
#if defined(_WIN32)
  // Windows' fd_set counts sockets rather than indexing bits, so what counts
  // is a socket handle far above FD_SETSIZE.
  auto p = make_peer(GetParam(), {});
  std::vector<SOCKET> held;
  for (int i = 0; i < 1100; ++i) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    held.push_back(s);
  }
  // Windows handle values normally go up in steps of four, hence the factor when a count is
  // compared with a handle.
  ASSERT_GT(held.back(), static_cast<SOCKET>(FD_SETSIZE * 4));
  unsigned char out[32];
  ssl_msg rsp{0, out, sizeof out, 0};
  EXPECT_EQ(call(*p, to_bytes("ping"), rsp), 0) << log.dump();
  EXPECT_EQ(bytes(out, out + rsp.len), to_bytes("ping"));
  for (SOCKET s : held) ::closesocket(s);
#else
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // 1100 descriptors are held below; the other 300 leave room for the sockets of both ends and
  // whatever the process already has open. Raising the soft limit up to the hard one needs no
  // privilege.
  if (rl.rlim_cur < 1400) {
    if (rl.rlim_max < 1400) GTEST_SKIP() << "descriptor limit too low";
    rl.rlim_cur = 1400;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  auto p = make_peer(GetParam(), {});
  std::vector<int> held;
  for (int i = 0; i < 1100; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // POSIX hands out the lowest free number, so with these held the socket that the call opens also
  // lands above 1024.
  ASSERT_GT(held.back(), 1100);
  unsigned char out[32];
  ssl_msg rsp{0, out, sizeof out, 0};
  EXPECT_EQ(call(*p, to_bytes("ping"), rsp), 0) << log.dump();
  EXPECT_EQ(bytes(out, out + rsp.len), to_bytes("ping"));
  for (int fd : held) ::close(fd);
#endif
}

TEST_P(faults, SilentPeerEndsAfterAboutOneTimeOut) {
  peer_behaviour b;
  b.what = peer_behaviour::action::silent;
  auto p = make_peer(GetParam(), b);
  unsigned char out[32];
  ssl_msg rsp{0, out, sizeof out, 0};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*p, to_bytes("ping"), rsp, 300), -6);
  const auto took = std::chrono::steady_clock::now() - start;
  // A peer that closes gives -6 too; the detail code is what tells a time-out from a failed
  // receive.
  EXPECT_EQ(fetch_detail().code, detail_select);
  // The 10 ms below 300 allow for clock rounding, and the 10 s above for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_P(faults, ReplyCutShortIsAReceiveFailure) {
  peer_behaviour b;
  b.reply = [](const seen_request &) {
    // The whole frame is 32 + 150000 + 32 = 150064 bytes, so 30064 never come. The 120000 sent
    // exceed the receive buffer, so the cut falls while the client is gathering a long reply.
    bytes f = make_reply(bytes(150000, 'c'), std::nullopt, 0);
    f.resize(120000);
    return f;
  };
  auto p = make_peer(GetParam(), b);
  std::vector<unsigned char> out(150000, 0xAA);
  ssl_msg rsp{0, out.data(), static_cast<int>(out.size()), 0};
  EXPECT_EQ(call(*p, to_bytes("ping"), rsp), -6);
  EXPECT_EQ(fetch_detail().code, detail_receive);
  // Length and first byte are as the caller set them: nothing is handed over before the frame is
  // whole.
  EXPECT_EQ(rsp.len, 150000);
  EXPECT_EQ(out[0], 0xAA);
}

// 16 threads x 100 calls against one peer: every call succeeds with its own
// reply, and every request carries its own sequence number.
TEST_P(faults, SixteenThreadsAtOnce) {
  auto p = make_peer(GetParam(), {}, 16);
  constexpr int threads = 16, calls = 100;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // The loop variable t is copied, since it changes while the threads run; the rest is shared by
    // reference and outlives them through the joins.
    ts.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        // The text is unique to thread and call, so a reply delivered to the wrong caller fails
        // the comparison.
        const bytes body = to_bytes("thread " + std::to_string(t) + " call " + std::to_string(i));
        unsigned char out[64];
        ssl_msg rsp{0, out, sizeof out, 0};
        ssl_msg req{9, const_cast<unsigned char *>(body.data()), static_cast<int>(body.size()), 0};
        if (ssl_tcp_send_msg(p->host(), p->port(), &req, &rsp, nullptr, GetParam().tls, 0, 10000) ==
                0 &&
            bytes(out, out + rsp.len) == body) {
          ++ok;
        }
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(ok.load(), threads * calls);
  // The set drops duplicates, so 1600 entries mean that no sequence number was used twice.
  std::set<std::uint32_t> sequences;
  for (const auto &r : p->requests()) sequences.insert(r.frame.sequence());
  EXPECT_EQ(sequences.size(), static_cast<std::size_t>(threads * calls));
}

}  // namespace
}  // namespace quillsec::test
