/*
 * Checks the triple of detail code, SSL error and system error that SetLastDetailError stores and
 * ssl_get_detail_error reads back. Each test does its work between ssl_init and ssl_uninit,
 * because outside that span nothing is stored and reading fails. Outputs start at -7, a value no
 * test stores, so one that was never written can be told from a stored 0.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <thread>

#include "quillsec.h"
#include "support/log_capture.h"

namespace {

using quillsec::test::log_capture;

struct triple {
  int code = -7, ssl = -7, sys = -7;
  int fetch() { return ssl_get_detail_error(&code, &ssl, &sys); }
};

// A triple stored before ssl_init is dropped, not kept for later: the first fetch after start-up
// gives 0, 0, 0 and not 4, 1, 2.
TEST(DetailError, NothingIsRecordedBeforeInit) {
  log_capture log;
  SetLastDetailError(4, 1, 2);
  triple t;
  EXPECT_EQ(t.fetch(), -1);
  EXPECT_EQ(t.code, -7);
  EXPECT_TRUE(log.has_error("ssl_get_detail_error", "dll not init")) << log.dump();

  ssl_init();
  EXPECT_EQ(t.fetch(), 0);
  EXPECT_EQ(t.code, 0);
  EXPECT_EQ(t.ssl, 0);
  EXPECT_EQ(t.sys, 0);
  ssl_uninit();
}

TEST(DetailError, EachThreadSeesItsOwnTriple) {
  ssl_init();
  SetLastDetailError(55, 1, 2);
  triple other_before, other_after;
  std::thread([&] {
    other_before.fetch();
    SetLastDetailError(6, 0, 104);
    other_after.fetch();
  }).join();
  // The other thread has stored 6, 0, 104 and ended by now, so 55, 1, 2 here shows that its write
  // did not reach this thread.
  triple mine, again;
  ASSERT_EQ(mine.fetch(), 0);
  ASSERT_EQ(again.fetch(), 0);  // fetching does not clear
  EXPECT_EQ((std::array{mine.code, mine.ssl, mine.sys}), (std::array{55, 1, 2}));
  EXPECT_EQ((std::array{again.code, again.ssl, again.sys}), (std::array{55, 1, 2}));
  EXPECT_EQ((std::array{other_before.code, other_before.ssl, other_before.sys}),
            (std::array{0, 0, 0}));
  EXPECT_EQ((std::array{other_after.code, other_after.ssl, other_after.sys}),
            (std::array{6, 0, 104}));
  ssl_uninit();
}

TEST(DetailError, NegativeAndExtremeValuesRoundTrip) {
  ssl_init();
  SetLastDetailError(-1, INT_MIN, INT_MAX);
  triple t;
  ASSERT_EQ(t.fetch(), 0);
  EXPECT_EQ(t.code, -1);
  EXPECT_EQ(t.ssl, INT_MIN);
  EXPECT_EQ(t.sys, INT_MAX);
  ssl_uninit();
}

TEST(DetailError, NullPointerFailsWithoutLineOrWrite) {
  ssl_init();
  SetLastDetailError(9, 8, 7);
  log_capture log;
  int a = -7, b = -7;
  EXPECT_EQ(ssl_get_detail_error(nullptr, &a, &b), -1);
  EXPECT_EQ(ssl_get_detail_error(&a, nullptr, &b), -1);
  EXPECT_EQ(ssl_get_detail_error(&a, &b, nullptr), -1);
  EXPECT_EQ(a, -7);
  EXPECT_EQ(b, -7);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  ssl_uninit();
}

}  // namespace
