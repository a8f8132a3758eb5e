// The readiness layer against real loopback sockets: the poller's reports,
// interest changes and fairness, wake-ups from other threads, non-blocking
// connects that succeed and fail, the wait handle, and the descriptor limit.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/loopback.h"
#include "support/socket_compat.h"

namespace quillsec::platform {
namespace {

using test::fd_guard;
using clock = std::chrono::steady_clock;

// Waits until the poller reports token, up to 20 s; the events seen, or 0.
unsigned wait_for(poller &p, std::uint64_t token) {
  const auto end = clock::now() + std::chrono::seconds(20);
  ready_event ev[16];
  while (clock::now() < end) {
    const int n = p.wait(ev, 16, 1000);
    for (int i = 0; i < n; ++i) {
      if (ev[i].token == token) return ev[i].events;
    }
  }
  return 0;
}

// The tokens of one wait that ends at once.
std::set<std::uint64_t> ready_now(poller &p) {
  ready_event ev[64];
  const int n = p.wait(ev, 64, 0);
  std::set<std::uint64_t> tokens;
  for (int i = 0; i < n; ++i) tokens.insert(ev[i].token);
  return tokens;
}

TEST(Poller, ReportsWhatEachSocketIsWatchedFor) {
  poller p;
  ASSERT_TRUE(p.valid()) << last_error();
  test::tcp_pair a = test::make_tcp_pair();
  test::tcp_pair b = test::make_tcp_pair();
  ASSERT_EQ(p.add(a.client.get(), ready_read, 11), 0);
  ASSERT_EQ(p.add(b.client.get(), ready_write, 22), 0);
  EXPECT_EQ(p.size(), 2u);
  // Nothing to read on a; b has room.
  EXPECT_EQ(ready_now(p), std::set<std::uint64_t>{22});
  EXPECT_EQ(p.add(a.client.get(), ready_read, 33), -1) << "added twice";

  ASSERT_TRUE(test::send_all(a.server.get(), "x", 1));
  EXPECT_EQ(wait_for(p, 11) & ready_read, ready_read);
  // Level-triggered: still ready until read.
  EXPECT_EQ(ready_now(p), (std::set<std::uint64_t>{11, 22}));

  // A change of interest and token; none at all silences the socket.
  ASSERT_EQ(p.change(b.client.get(), 0, 44), 0);
  ASSERT_EQ(p.change(a.client.get(), ready_read | ready_write, 55), 0);
  ready_event ev[8];
  const int n = p.wait(ev, 8, 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(ev[0].token, 55u);
  EXPECT_EQ(ev[0].events & (ready_read | ready_write), ready_read | ready_write);

  ASSERT_EQ(p.remove(a.client.get()), 0);
  EXPECT_EQ(p.remove(a.client.get()), -1) << "removed twice";
  EXPECT_TRUE(ready_now(p).empty());
  EXPECT_EQ(p.size(), 1u);
  p.close(b.client.release());
  EXPECT_EQ(p.size(), 0u);
  // The removed socket is still open and usable.
  char c = 0;
  EXPECT_EQ(recv(a.client.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(Poller, ReportsAHangUp) {
  poller p;
  ASSERT_TRUE(p.valid());
  test::tcp_pair a = test::make_tcp_pair();
  ASSERT_EQ(p.add(a.client.get(), ready_read, 7), 0);
  a.server.reset();
  // An orderly close reads as readable (recv then returns 0).
  EXPECT_NE(wait_for(p, 7) & (ready_read | ready_error), 0u);
  char c;
  EXPECT_EQ(recv(a.client.get(), &c, 1), 0);
}

TEST(Poller, EachReadySocketGetsItsTurnWithASmallBatch) {
  poller p;
  ASSERT_TRUE(p.valid());
  constexpr int count = 40;
  std::vector<test::tcp_pair> pairs;
  for (int i = 0; i < count; ++i) {
    pairs.push_back(test::make_tcp_pair());
    ASSERT_TRUE(test::send_all(pairs.back().server.get(), "r", 1));
    ASSERT_EQ(p.add(pairs.back().client.get(), ready_read, static_cast<std::uint64_t>(i)), 0);
  }
  // Every socket is readable and none is drained: batches of 7 must still
  // reach all of them within a few rounds.
  std::set<std::uint64_t> seen;
  const auto end = clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 200 && seen.size() < count && clock::now() < end; ++round) {
    ready_event ev[7];
    const int n = p.wait(ev, 7, 1000);
    ASSERT_GE(n, 0);
    EXPECT_LE(n, 7);
    std::set<std::uint64_t> this_wait;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(this_wait.insert(ev[i].token).second) << "reported twice in one wait";
      seen.insert(ev[i].token);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

TEST(Poller, AWakeUpFromAnotherThreadEndsAWaitWithoutLimit) {
  poller p;
  ASSERT_TRUE(p.valid());
  // Sent before the wait: the wait ends at once; several count as one.
  p.wake();
  p.wake();
  ready_event ev[4];
  EXPECT_EQ(p.wait(ev, 4, 20000), 0);
  const auto before = clock::now();
  EXPECT_EQ(p.wait(ev, 4, 50), 0);
  EXPECT_GE(clock::now() - before, std::chrono::milliseconds(40)) << "a second wake-up was kept";

  // From other threads, while the owner waits without a limit; the
  // owner's loop ends once every thread's work is seen.
  std::atomic<int> handed{0};
  constexpr int threads = 8, per_thread = 200;
  std::vector<std::thread> wakers;
  for (int t = 0; t < threads; ++t) {
    wakers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        handed.fetch_add(1);
        p.wake();
      }
    });
  }
  const auto end = clock::now() + std::chrono::seconds(30);
  while (handed.load() < threads * per_thread && clock::now() < end) {
    ASSERT_EQ(p.wait(ev, 4, 20000), 0);
  }
  for (std::thread &t : wakers) t.join();
  EXPECT_EQ(handed.load(), threads * per_thread);
}

TEST(Poller, ConnectsWithoutBlocking) {
  poller p;
  ASSERT_TRUE(p.valid());
  for (const bool ipv6 : {false, true}) {
    test::loopback_listener l6(ipv6);
    const family f = ipv6 ? family::ipv6 : family::ipv4;
    fd_guard s(create_nonblocking_tcp_socket(f));
    ASSERT_TRUE(s) << last_error();
    EXPECT_TRUE(is_nonblocking(s.get()));
    address a{};
    ASSERT_TRUE(
        make_address(f, ipv6 ? "::1" : "127.0.0.1", static_cast<std::uint16_t>(l6.port()), a));
    const int started = connect_start(s.get(), a);
    ASSERT_GE(started, 0) << last_error();
    if (started == 1) {
      ASSERT_EQ(p.add(s.get(), ready_write, 1), 0);
      EXPECT_NE(wait_for(p, 1) & ready_write, 0u);
      ASSERT_EQ(p.remove(s.get()), 0);
    }
    EXPECT_EQ(connect_result(s.get()), 0) << last_error();
    fd_guard accepted = l6.accept();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(send(s.get(), "c", 1), 1);
  }
}

TEST(Poller, ReportsAFailedConnect) {
  poller p;
  ASSERT_TRUE(p.valid());
  int port = 0;
  {
    test::loopback_listener l;
    port = l.port();
  }  // nothing listens there now
  fd_guard s(create_nonblocking_tcp_socket(family::ipv4));
  ASSERT_TRUE(s);
  address a{};
  ASSERT_TRUE(make_address(family::ipv4, "127.0.0.1", static_cast<std::uint16_t>(port), a));
  const int started = connect_start(s.get(), a);
  if (started == 1) {
    ASSERT_EQ(p.add(s.get(), ready_write, 9), 0);
    EXPECT_NE(wait_for(p, 9), 0u) << "the failed connect was never reported";
    set_last_error(0);
    EXPECT_EQ(connect_result(s.get()), -1);
    EXPECT_EQ(last_error(), test::sock::err::connection_refused);
  } else {
    EXPECT_EQ(started, -1);
    EXPECT_EQ(last_error(), test::sock::err::connection_refused);
  }
}

// Whether the wait handle's object is readable (signalled) now.
bool signalled(const wait_handle &h) {
#if defined(_WIN32)
  return WaitForSingleObject(reinterpret_cast<HANDLE>(h.native()), 0) == WAIT_OBJECT_0;
#else
  pollfd pfd{};
  pfd.fd = static_cast<int>(h.native());
  pfd.events = POLLIN;
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
#endif
}

TEST(WaitHandle, IsSignalledBetweenSetAndClear) {
  wait_handle h;
  ASSERT_TRUE(h.valid()) << last_error();
  EXPECT_FALSE(signalled(h));
  h.set();
  h.set();
  EXPECT_TRUE(signalled(h));
  EXPECT_TRUE(signalled(h)) << "looking does not clear it";
  h.clear();
  EXPECT_FALSE(signalled(h));
  h.clear();
  EXPECT_FALSE(signalled(h));
  // Set from another thread, seen by a waiter here.
  std::thread([&] { h.set(); }).join();
  EXPECT_TRUE(signalled(h));
}

TEST(DescriptorLimit, IsTheSoftLimitAndCountsOpenDescriptors) {
#if defined(_WIN32)
  EXPECT_EQ(descriptor_limit(), -1);
  EXPECT_EQ(open_descriptors(), -1);
#else
  rlimit l{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &l), 0);
  EXPECT_EQ(descriptor_limit(),
            l.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(l.rlim_cur));
  const long long before = open_descriptors();
  ASSERT_GT(before, 0);
  fd_guard s(create_nonblocking_tcp_socket(family::ipv4));
  ASSERT_TRUE(s);
  EXPECT_EQ(open_descriptors(), before + 1);
#endif
}

}  // namespace
}  // namespace quillsec::platform
