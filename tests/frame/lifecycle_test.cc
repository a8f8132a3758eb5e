/*
 * Drives start-up and shutdown through the library's use count and judges them by the log lines
 * and by whether detail errors can be read. ssl_init adds a user and ssl_uninit takes one away;
 * the library stays up until the count is back at 0. The count belongs to the whole process and
 * the expected lines carry exact numbers, so each test has to leave it at 0 for the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "quillsec.h"
#include "ssl_thread_locking.h"
#include "support/log_capture.h"

namespace quillsec {
namespace {

using test::log_capture;

std::string init_line(int count) {
  return "quillsec dll init success. initCount:" + std::to_string(count) +
         ". version: 1.9.2.20220822";
}
std::string fini_line(int count) {
  return "quillsec dll fini success. initCount:" + std::to_string(count);
}

// Asks through a real call, which logs an ERROR line when the library is down; tests that count
// lines have to include it.
bool detail_error_available() {
  int a = 0, b = 0, c = 0;
  return ssl_get_detail_error(&a, &b, &c) == 0;
}

TEST(Lifecycle, CountsUsersAndTearsDownWithTheLast) {
  log_capture log;
  ssl_init();
  ssl_init();
  EXPECT_TRUE(detail_error_available());
  ssl_uninit();
  EXPECT_TRUE(initialised());
  EXPECT_TRUE(detail_error_available());
  ssl_uninit();
  EXPECT_FALSE(initialised());
  EXPECT_FALSE(detail_error_available());

  // Two start-ups, two shutdowns and the ERROR line from the last detail_error_available make
  // five; the two successful reads logged nothing.
  const auto e = log.entries();
  ASSERT_EQ(e.size(), 5u) << log.dump();
  EXPECT_EQ(e[0].level, "INFO");
  EXPECT_EQ(e[0].func, "ssl_init");
  EXPECT_EQ(e[0].message, init_line(1));
  EXPECT_EQ(e[1].message, init_line(2));
  EXPECT_EQ(e[2].func, "ssl_uninit");
  EXPECT_EQ(e[2].message, fini_line(1));
  EXPECT_EQ(e[3].message, fini_line(0));
  EXPECT_EQ(e[4].level, "ERROR");
  EXPECT_EQ(e[4].func, "ssl_get_detail_error");
  EXPECT_EQ(e[4].message, "dll not init");
}

TEST(Lifecycle, UninitWithoutInitOnlyResetsTheCount) {
  log_capture log;
  ssl_uninit();
  ssl_uninit();
  EXPECT_EQ(log.count("INFO", "ssl_uninit", fini_line(0)), 2) << log.dump();
  EXPECT_FALSE(initialised());
  // A later start-up still begins at 1.
  ssl_init();
  EXPECT_TRUE(log.has_info("ssl_init", init_line(1)));
  ssl_uninit();
}

TEST(Lifecycle, InitAfterFullShutdownStartsAgain) {
  log_capture log;
  for (int round = 0; round < 3; ++round) {
    ssl_init();
    EXPECT_TRUE(detail_error_available());
    ssl_uninit();
    EXPECT_FALSE(detail_error_available());
  }
  EXPECT_EQ(log.count("INFO", "ssl_init", init_line(1)), 3) << log.dump();
}

// Fails the second slot creation of every start-up attempt.
std::atomic<int> creations{0};
// For calls 1, 2 and 3 the remainders are 1, 2 and 0, so the second gets -1 and the others ask for
// a real slot.
int failing_second_slot() {
  return ++creations % 3 == 2 ? -1 : platform::tls_create();
}

TEST(Lifecycle, FailedSlotCreationLeavesTheLibraryUninitialised) {
  log_capture log;
  testing::set_slot_creator(&failing_second_slot);
  ssl_init();
  // Put back before the checks, so that the start-up further down and later tests create real
  // slots.
  testing::set_slot_creator(nullptr);

  EXPECT_FALSE(initialised());
  EXPECT_FALSE(detail_error_available());
  const auto e = log.entries();
  ASSERT_EQ(e.size(), 2u) << log.dump();
  EXPECT_EQ(e[0].level, "ERROR");
  EXPECT_EQ(e[0].func, "ssl_init");
  EXPECT_EQ(e[0].message, "ZUL_ThreadTls_Create failed");
  EXPECT_EQ(e[0].pid, platform::process_id());
  // The first slot did not fail, yet all three must read -1: a failed start-up keeps none of them.
  EXPECT_EQ(detail_slots().code, -1);
  EXPECT_EQ(detail_slots().sys_error, -1);
  EXPECT_EQ(detail_slots().ssl_error, -1);

  // The count was not taken: the next start-up runs the initialisation again.
  log.clear();
  ssl_init();
  EXPECT_TRUE(detail_error_available());
  EXPECT_TRUE(log.has_info("ssl_init", init_line(1))) << log.dump();
  ssl_uninit();
}

TEST(Lifecycle, ConcurrentUsersKeepAnExactCount) {
  constexpr int threads = 8, rounds = 50;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([] {
      for (int i = 0; i < rounds; ++i) {
        ssl_init();
        ssl_uninit();
      }
      ssl_init();
    });
  }
  // Each thread ends with one ssl_init more than ssl_uninit, so 8 users remain. The capture starts
  // only after the join and so holds just the 8 shutdown lines, counting from 7 down to 0.
  for (auto &t : pool) t.join();
  log_capture log;
  for (int t = 0; t < threads; ++t) ssl_uninit();
  const auto e = log.entries();
  ASSERT_EQ(e.size(), static_cast<std::size_t>(threads));
  EXPECT_EQ(e.front().message, fini_line(threads - 1));
  EXPECT_EQ(e.back().message, fini_line(0));
  EXPECT_FALSE(initialised());
}

// Passes by returning, as there is no value to check.
TEST(Lifecycle, FreeBufferAcceptsNull) {
  ssl_free_buffer(nullptr);
}

}  // namespace
}  // namespace quillsec
