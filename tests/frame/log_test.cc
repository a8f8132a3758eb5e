/*
 * Checks the text the logging macros produce and where it goes: to a callback, or by default to
 * standard error. The layout and length tests collect finished lines in a log_capture, while the
 * swap test installs its own callbacks and counts their calls from several threads. The callback
 * is one setting for the whole process, so a test that sets it has to clear it again. Expected
 * line numbers come from __LINE__ plus a fixed offset, which ties some statements to their
 * distance from each other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "platform/platform.h"
#include "quillsec.h"
#include "support/log_capture.h"

namespace quillsec {
namespace {

using test::log_capture;

TEST(Log, LinesHaveTheExactLayout) {
  log_capture log;
  // The offset means the macro call on the very next line, so nothing may come between the two;
  // the same holds for line_b.
  const int line_a = __LINE__ + 1;
  QS_LOG_ERROR("ssl_socket::ssl_recv", "SSL_read Error.SSL_read return:%d, SSL error:%d", -1, 5);
  const int line_b = __LINE__ + 1;
  QS_LOG_INFO("ssl_init", "count %s", "x");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string pid = std::to_string(platform::process_id());
  EXPECT_EQ(lines[0], "[" + pid + "] SSL ERROR\t<ssl_socket::ssl_recv>\t<" +
                          std::to_string(line_a) +
                          ">,SSL_read Error.SSL_read return:-1, SSL error:5\n");
  EXPECT_EQ(lines[1],
            "[" + pid + "] SSL INFO \t<ssl_init>\t<" + std::to_string(line_b) + ">,count x\n");
}

// Sizes messages around room, the length that just fills the buffer after the prefix. The offset
// in log_line counts the lines down to QS_LOG_ERROR in the loop, so adding or removing a line
// between them, even a comment, breaks the expected prefix.
TEST(Log, LongTextIsCutToFitTheBuffer) {
  log_capture log;
  // The text, its line feed and NUL fit 10240 bytes: at most 10238 characters.
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // "literal" + std::string temporaries.
  const int log_line = __LINE__ + 9;
  std::string prefix_probe = "[";
  prefix_probe += std::to_string(platform::process_id());
  prefix_probe += "] SSL ERROR\t<f>\t<";
  prefix_probe += std::to_string(log_line);
  prefix_probe += ">,";
  const int room = log_buffer_size - 2 - static_cast<int>(prefix_probe.size());
  for (int extra : {-1, 0, 1, 5000}) {
    const std::string message(static_cast<std::size_t>(room + extra), 'm');
    QS_LOG_ERROR("f", "%s", message.c_str());
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  // One character short of room gives 10238 characters, line feed included. At room, and for both
  // longer messages, the line stops at 10239, which leaves one byte for the NUL.
  EXPECT_EQ(lines[0].size(), static_cast<std::size_t>(log_buffer_size - 2));
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(lines[i].size(), static_cast<std::size_t>(log_buffer_size - 1)) << i;
    EXPECT_EQ(lines[i].back(), '\n');
    EXPECT_EQ(lines[i].substr(0, prefix_probe.size()), prefix_probe);
    // The cut takes message text and spares the line feed, so an 'm' still stands right before it.
    EXPECT_EQ(lines[i][lines[i].size() - 2], 'm');
  }
}

TEST(Log, DefaultSinkIsStandardError) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows logs to the debug output channel (debug_output_test), not standard "
                  "error";
#endif
  if (std::getenv("QUILLSEC_LOG") != nullptr) GTEST_SKIP() << "QUILLSEC_LOG is set";
  // ERROR lines pass the default filter (log_sink_test runs the others).
  ::testing::internal::CaptureStderr();
  QS_LOG_ERROR("ssl_get_detail_error", "dll not init");
  const std::string out = ::testing::internal::GetCapturedStderr();
  auto e = test::parse_log_line(out);
  ASSERT_TRUE(e.has_value()) << out;
  EXPECT_EQ(e->level, "ERROR");
  EXPECT_EQ(e->message, "dll not init");
}

// Code may log first and read the system error afterwards, so writing a line has to leave that
// error as it was.
TEST(Log, WritingKeepsTheSystemError) {
  log_capture log;
  platform::set_last_error(ECONNRESET);
  QS_LOG_ERROR("f", "x");
  EXPECT_EQ(platform::last_error(), ECONNRESET);
}

// After ssl_set_log_callback returns, the replaced callback never runs again.
std::atomic<bool> retired{false};
std::atomic<int> late_calls{0};
std::atomic<int> calls{0};
// A call that begins once retired is set counts as late. A non-null user makes each call last at
// least 50 microseconds, so that one is likely to be in progress at the swap.
void counting_sink(const char *, void *user) {
  if (retired.load()) late_calls.fetch_add(1);
  calls.fetch_add(1);
  if (user != nullptr) std::this_thread::sleep_for(std::chrono::microseconds(50));
}
std::atomic<int> new_calls{0};
void new_sink(const char *, void *) {
  new_calls.fetch_add(1);
}

TEST(Log, ReplacedCallbackIsNotRunningAfterTheSwap) {
  retired.store(false);
  late_calls.store(0);
  calls.store(0);
  new_calls.store(0);
  int slow = 1;
  ssl_set_log_callback(&counting_sink, &slow);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      // These 30 seconds outlast the two waits of 10 seconds below, so the writers do not stop by
      // themselves while the test still waits for calls.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (int i = 0; !stop.load() && std::chrono::steady_clock::now() < until; ++i) {
        QS_LOG_INFO("w", "line %d", i);
      }
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls.load() < 200 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_GE(calls.load(), 200);
  ssl_set_log_callback(&new_sink, nullptr);
  // Set only after the swap has returned: until then the old callback may still be called, and
  // such calls are not late.
  retired.store(true);
  // The writers go on through the new callback for a while, however slowly
  // the machine runs them.
  const auto enough = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (new_calls.load() < 200 && std::chrono::steady_clock::now() < enough) {
    std::this_thread::yield();
  }
  EXPECT_GE(new_calls.load(), 200);
  stop.store(true);
  for (auto &w : writers) w.join();
  // Without this, new_sink would go on receiving the lines of later tests.
  ssl_set_log_callback(nullptr, nullptr);
  EXPECT_EQ(late_calls.load(), 0);
}

}  // namespace
}  // namespace quillsec
