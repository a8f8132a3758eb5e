// Turning a host into addresses within a deadline: numeric addresses, the
// system resolver on "localhost", and a resolver made slow or failing for
// the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "client/call_timer.h"
#include "client/name_lookup.h"

namespace quillsec::test {
namespace {

call_timer within_ms(int ms) {
  return call_timer(60000, call_timer::clock::now() + std::chrono::milliseconds(ms));
}

std::string text(const platform::address &a) {
  char buf[64];
  return platform::address_text(a, buf, sizeof buf) ? buf : "?";
}

// A resolver that answers "::1" then "127.0.0.1" after a pause the test
// sets, and says when it is done.
std::atomic<int> pause_ms{0};
std::atomic<int> finished{0};
int slow_resolver(const char *, std::uint16_t port, std::vector<platform::address> &out) {
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms.load()));
  platform::address a{};
  platform::make_address(platform::family::ipv6, "::1", port, a);
  out.push_back(a);
  platform::make_address(platform::family::ipv4, "127.0.0.1", port, a);
  out.push_back(a);
  finished.fetch_add(1);
  return 0;
}
// A resolver that hangs until the test opens its gate (at most 10 s).
std::atomic<bool> gate_open{false};
int hung_resolver(const char *, std::uint16_t, std::vector<platform::address> &) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gate_open.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  finished.fetch_add(1);
  return platform::resolve_error_memory();
}
int failing_resolver(const char *, std::uint16_t, std::vector<platform::address> &) {
  return platform::resolve_error_memory();
}

class name_lookup : public ::testing::Test {
 protected:
  void TearDown() override {
    // A late worker of this test ends before the next one starts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (finished.load() < started && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    testing::set_resolver(nullptr);
  }
  int started = 0;
};

TEST_F(name_lookup, NumericAddressesNeedNoResolver) {
  testing::set_resolver(failing_resolver);
  for (const char *host : {"127.0.0.1", "::1", "fe80::1"}) {
    std::vector<platform::address> out;
    const lookup_result r = lookup_host(host, 443, within_ms(1), out);
    ASSERT_EQ(r.status, lookup_status::ok) << host;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(text(out[0]), host);
  }
}

TEST_F(name_lookup, SystemResolverFindsLocalhost) {
  std::vector<platform::address> out;
  const lookup_result r = lookup_host("localhost", 8080, call_timer(5000), out);
  ASSERT_EQ(r.status, lookup_status::ok) << platform::resolve_error_text(r.error);
  bool loopback = false;
  for (const auto &a : out) loopback = loopback || text(a) == "127.0.0.1" || text(a) == "::1";
  EXPECT_TRUE(loopback);
}

TEST_F(name_lookup, ResolverErrorIsHandedBackWithItsText) {
  testing::set_resolver(failing_resolver);
  for (const call_timer &d : {call_timer(5000), within_ms(2000)}) {
    std::vector<platform::address> out;
    const lookup_result r = lookup_host("device.test", 1, d, out);
    EXPECT_EQ(r.status, lookup_status::failed);
    EXPECT_EQ(r.error, platform::resolve_error_memory());
    EXPECT_TRUE(out.empty());
    EXPECT_GT(std::strlen(platform::resolve_error_text(r.error)), 0u);
  }
}

TEST_F(name_lookup, AnswerInTimeKeepsTheResolversOrder) {
  testing::set_resolver(slow_resolver);
  pause_ms = 10;
  finished = 0;
  started = 1;
  std::vector<platform::address> out;
  const lookup_result r = lookup_host("dual.test", 7000, within_ms(5000), out);
  ASSERT_EQ(r.status, lookup_status::ok);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text(out[0]), "::1");
  EXPECT_EQ(text(out[1]), "127.0.0.1");
  EXPECT_EQ(platform::address_family(out[0]), platform::family::ipv6);
}

// A lookup that outlives the deadline ends the wait at the deadline; the
// worker finishes later on its own, touching nothing of the caller's
// (AddressSanitizer would see it otherwise).
TEST_F(name_lookup, LateAnswerEndsTheWaitAtTheDeadline) {
  testing::set_resolver(slow_resolver);
  pause_ms = 400;
  finished = 0;
  started = 3;
  for (int i = 0; i < 3; ++i) {
    std::vector<platform::address> out;
    const auto t0 = std::chrono::steady_clock::now();
    const lookup_result r = lookup_host("slow.test", 1, within_ms(50), out);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(r.status, lookup_status::timed_out);
    EXPECT_TRUE(out.empty());
    EXPECT_GE(ms, 45);
    EXPECT_LT(ms, 350);  // well before the resolver answers
  }
}

}  // namespace
}  // namespace quillsec::test

namespace quillsec::test {
namespace {

// Without a deadline the wait is bounded by the time-out (0 included): no
// answer in time is a "try again" failure.
TEST_F(name_lookup, WithoutADeadlineTheTimeOutBoundsTheWait) {
  testing::set_resolver(slow_resolver);
  pause_ms = 400;
  finished = 0;
  started = 2;
  for (const int timeout_ms : {0, 60}) {
    std::vector<platform::address> out;
    const auto t0 = std::chrono::steady_clock::now();
    const lookup_result r = lookup_host("slow.test", 1, call_timer(timeout_ms), out);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(r.status, lookup_status::no_answer) << timeout_ms;
    EXPECT_EQ(r.error, platform::resolve_error_again());
    EXPECT_TRUE(out.empty());
    EXPECT_GE(ms, timeout_ms - 5);
    EXPECT_LT(ms, 350);
  }
}

// Workers of a hung resolver pile up only to the cap; beyond it a lookup
// fails at once, and once they end lookups work again.
TEST_F(name_lookup, WorkersInFlightAreCapped) {
  testing::set_resolver(hung_resolver);
  gate_open = false;
  finished = 0;
  started = max_lookups;
  for (int i = 0; i < max_lookups; ++i) {
    std::vector<platform::address> out;
    ASSERT_EQ(lookup_host("hung.test", 1, within_ms(1), out).status, lookup_status::timed_out);
  }
  for (const call_timer &t : {within_ms(5000), call_timer(5000)}) {
    std::vector<platform::address> out;
    const auto t0 = std::chrono::steady_clock::now();
    const lookup_result r = lookup_host("hung.test", 1, t, out);
    EXPECT_EQ(r.status, lookup_status::busy);
    EXPECT_EQ(r.error, platform::resolve_error_again());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  }
  gate_open = true;
  testing::set_resolver(slow_resolver);
  pause_ms = 0;
  // The workers end in a moment; a lookup is then no longer refused.
  lookup_status last = lookup_status::busy;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (last == lookup_status::busy && std::chrono::steady_clock::now() < until) {
    std::vector<platform::address> out;
    ++started;
    last = lookup_host("dual.test", 1, within_ms(5000), out).status;
    if (last == lookup_status::busy) {
      --started;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(last, lookup_status::ok);
}

}  // namespace
}  // namespace quillsec::test
