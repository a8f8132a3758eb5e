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

void both_loopbacks(std::uint16_t port, std::vector<platform::address> &out) {
  platform::address a{};
  platform::make_address(platform::family::ipv6, "::1", port, a);
  out.push_back(a);
  platform::make_address(platform::family::ipv4, "127.0.0.1", port, a);
  out.push_back(a);
}

// A resolver that answers "::1" then "127.0.0.1" after a short pause.
int slow_resolver(const char *, std::uint16_t port, std::vector<platform::address> &out) {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  both_loopbacks(port, out);
  return 0;
}
// A resolver that answers the same only once the test opens its gate (at
// most 30 s), so that whether a call gave up before the answer does not
// depend on how fast the machine is.
std::atomic<bool> gate_open{false};
int gated_resolver(const char *, std::uint16_t port, std::vector<platform::address> &out) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gate_open.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  both_loopbacks(port, out);
  return 0;
}
int failing_resolver(const char *, std::uint16_t, std::vector<platform::address> &) {
  return platform::resolve_error_memory();
}

// Waits (at most 30 s) until no lookup worker is running.
bool workers_ended() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testing::lookups_running() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return testing::lookups_running() == 0;
}

class name_lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_open = false;
    ASSERT_TRUE(workers_ended());
  }
  void TearDown() override {
    // The workers a test left behind answer, to nobody, and end before the
    // next test starts.
    gate_open = true;
    EXPECT_TRUE(workers_ended());
    testing::set_resolver(nullptr);
  }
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
  const lookup_result r = lookup_host("localhost", 8080, call_timer(30000), out);
  ASSERT_EQ(r.status, lookup_status::ok) << platform::resolve_error_text(r.error);
  bool loopback = false;
  for (const auto &a : out) loopback = loopback || text(a) == "127.0.0.1" || text(a) == "::1";
  EXPECT_TRUE(loopback);
}

TEST_F(name_lookup, ResolverErrorIsHandedBackWithItsText) {
  testing::set_resolver(failing_resolver);
  for (const call_timer &d : {call_timer(30000), within_ms(30000)}) {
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
  std::vector<platform::address> out;
  const lookup_result r = lookup_host("dual.test", 7000, within_ms(30000), out);
  ASSERT_EQ(r.status, lookup_status::ok);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text(out[0]), "::1");
  EXPECT_EQ(text(out[1]), "127.0.0.1");
  EXPECT_EQ(platform::address_family(out[0]), platform::family::ipv6);
}

// Each lookup has a worker of its own that starts while the one before is
// still ending: none may be lost (the call would then wait to its deadline)
// nor keep its slot.
TEST_F(name_lookup, EveryWorkerInARowAnswers) {
  testing::set_resolver(failing_resolver);
  for (int i = 0; i < 300; ++i) {
    std::vector<platform::address> out;
    ASSERT_EQ(lookup_host("device.test", 1, within_ms(30000), out).status, lookup_status::failed)
        << "lookup " << i;
  }
  EXPECT_TRUE(workers_ended());
}

long long ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0)
      .count();
}

// A lookup that outlives the deadline ends the wait at the deadline, with
// the resolver still holding its answer back; the workers answer later, on
// their own, touching nothing of the caller's (AddressSanitizer would see
// it otherwise).
TEST_F(name_lookup, LateAnswerEndsTheWaitAtTheDeadline) {
  testing::set_resolver(gated_resolver);
  for (int i = 0; i < 3; ++i) {
    std::vector<platform::address> out;
    const auto t0 = std::chrono::steady_clock::now();
    const lookup_result r = lookup_host("slow.test", 1, within_ms(50), out);
    EXPECT_EQ(r.status, lookup_status::timed_out);
    EXPECT_TRUE(out.empty());
    EXPECT_GE(ms_since(t0), 45);
  }
}

// Without a deadline the wait is bounded by the time-out (0 included): no
// answer in time is a "try again" failure.
TEST_F(name_lookup, WithoutADeadlineTheTimeOutBoundsTheWait) {
  testing::set_resolver(gated_resolver);
  for (const int timeout_ms : {0, 60}) {
    std::vector<platform::address> out;
    const auto t0 = std::chrono::steady_clock::now();
    const lookup_result r = lookup_host("slow.test", 1, call_timer(timeout_ms), out);
    EXPECT_EQ(r.status, lookup_status::no_answer) << timeout_ms;
    EXPECT_EQ(r.error, platform::resolve_error_again());
    EXPECT_TRUE(out.empty());
    EXPECT_GE(ms_since(t0), timeout_ms - 5);
  }
}

// Workers of a hung resolver pile up only to the cap; beyond it a lookup
// fails at once, before any wait, and once they end lookups work again.
TEST_F(name_lookup, WorkersInFlightAreCapped) {
  testing::set_resolver(gated_resolver);
  // A time-out of 0 without a deadline always starts the worker and leaves
  // it running (a deadline might pass before the worker is started).
  for (int i = 0; i < max_lookups; ++i) {
    std::vector<platform::address> out;
    ASSERT_EQ(lookup_host("hung.test", 1, call_timer(0), out).status, lookup_status::no_answer);
  }
  ASSERT_EQ(testing::lookups_running(), max_lookups);
  // Busy comes before a worker is started, so neither call waits for the
  // 30 s it allows.
  for (const call_timer &t : {within_ms(30000), call_timer(30000)}) {
    std::vector<platform::address> out;
    const lookup_result r = lookup_host("hung.test", 1, t, out);
    EXPECT_EQ(r.status, lookup_status::busy);
    EXPECT_EQ(r.error, platform::resolve_error_again());
  }
  gate_open = true;
  ASSERT_TRUE(workers_ended());
  std::vector<platform::address> out;
  EXPECT_EQ(lookup_host("dual.test", 1, within_ms(30000), out).status, lookup_status::ok);
}

}  // namespace
}  // namespace quillsec::test
