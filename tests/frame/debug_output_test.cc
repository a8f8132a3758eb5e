// Windows: with no log callback, lines go to the debug output channel
// (OutputDebugStringA). With no debugger attached, Windows hands that text
// to whoever holds the DBWIN_BUFFER mapping and its two events; the test
// takes that role. The objects are shared by every process of the session,
// so this program runs alone (RUN_SERIAL).
#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/run_command.h"

namespace quillsec {
namespace {

class debug_channel_reader {
 public:
  debug_channel_reader() {
    buffer_ready_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
    data_ready_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
    mapping_ =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, "DBWIN_BUFFER");
    if (mapping_ != nullptr) view_ = MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, size);
  }
  ~debug_channel_reader() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    for (HANDLE h : {mapping_, data_ready_, buffer_ready_}) {
      if (h != nullptr) CloseHandle(h);
    }
  }
  debug_channel_reader(const debug_channel_reader &) = delete;
  debug_channel_reader &operator=(const debug_channel_reader &) = delete;

  bool ok() const { return buffer_ready_ && data_ready_ && view_; }

  // Lets one message in.
  void arm() { SetEvent(buffer_ready_); }
  // Waits for that message: the writer's process id, then the NUL-terminated
  // text.
  bool take(DWORD &pid, std::string &text, DWORD wait_ms) {
    if (WaitForSingleObject(data_ready_, wait_ms) != WAIT_OBJECT_0) return false;
    const auto *p = static_cast<const char *>(view_);
    std::memcpy(&pid, p, sizeof pid);
    text.assign(p + sizeof pid, strnlen(p + sizeof pid, size - sizeof pid));
    return true;
  }

 private:
  static constexpr DWORD size = 4096;
  HANDLE buffer_ready_ = nullptr, data_ready_ = nullptr, mapping_ = nullptr;
  void *view_ = nullptr;
};

TEST(DebugOutput, DefaultSinkIsTheDebugOutputChannel) {
  debug_channel_reader reader;
  ASSERT_TRUE(reader.ok()) << GetLastError();
  // The buffer is armed before the line is written, so one thread can do both.
  reader.arm();
  WSASetLastError(10054);
  // An ERROR line: the channel takes those by default.
  QS_LOG_ERROR("ssl_get_detail_error", "dll not init");
  EXPECT_EQ(WSAGetLastError(), 10054);
  DWORD pid = 0;
  std::string out;
  ASSERT_TRUE(reader.take(pid, out, 5000));
  EXPECT_EQ(pid, GetCurrentProcessId());
  auto e = test::parse_log_line(out);
  ASSERT_TRUE(e.has_value()) << out;
  EXPECT_EQ(e->pid, static_cast<int>(pid));
  EXPECT_EQ(e->level, "ERROR");
  EXPECT_EQ(e->func, "ssl_get_detail_error");
  EXPECT_EQ(e->message, "dll not init");
}

TEST(DebugOutput, CallbackTakesThePlaceOfTheChannel) {
  debug_channel_reader reader;
  ASSERT_TRUE(reader.ok()) << GetLastError();
  reader.arm();
  {
    test::log_capture log;
    QS_LOG_ERROR("f", "to the callback");
    EXPECT_TRUE(log.has_error("f", "to the callback"));
  }
  DWORD pid = 0;
  std::string out;
  EXPECT_FALSE(reader.take(pid, out, 300)) << out;
}

// Runs a child and takes the lines it writes to the channel.
std::vector<test::log_entry> child_lines(const std::vector<std::string> &argv,
                                         test::command_result &r) {
  debug_channel_reader reader;
  EXPECT_TRUE(reader.ok()) << GetLastError();
  if (!reader.ok()) return {};
  std::mutex m;
  std::vector<test::log_entry> lines;
  std::atomic<bool> child_done{false};
  std::thread taker([&] {
    // Until the child has ended and the channel has been quiet a while.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      reader.arm();
      DWORD pid = 0;
      std::string text;
      if (!reader.take(pid, text, 300)) {
        if (child_done.load()) return;
        continue;
      }
      if (pid == GetCurrentProcessId()) continue;
      auto e = test::parse_log_line(text);
      std::lock_guard lock(m);
      if (!e) {
        e.emplace();
        e->level = "malformed: " + text;
      }
      lines.push_back(*e);
    }
  });
  r = test::run_command(argv);
  child_done.store(true);
  taker.join();
  return lines;
}

// QUILLSEC_LOG filters the channel as it filters standard error on Linux: a
// child that links the DLL logs ERROR and INFO lines with the variable set,
// and this process reads what reaches the channel.
TEST(DebugOutput, QuillsecLogChoosesWhatReachesTheChannel) {
  using v = std::vector<std::string>;
  const struct {
    const char *value;
    v expected;
  } cases[] = {
      {"-", {"ERROR", "ERROR"}},
      {"error", {"ERROR", "ERROR"}},
      {"all", {"ERROR", "INFO", "INFO", "ERROR", "INFO"}},
      {"off", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    test::command_result r;
    v levels;
    for (const test::log_entry &e : child_lines({QUILLSEC_LOG_CHILD, c.value}, r)) {
      levels.push_back(e.level);
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(levels, c.expected);
  }
}

// By default a failed call is one line on the channel, its summary.
TEST(DebugOutput, FailedCallIsOneSummaryLine) {
  int closed_port = 0;
  {
    test::loopback_listener gone;
    closed_port = gone.port();
  }
  const std::string at = "127.0.0.1:" + std::to_string(closed_port);
  const struct {
    std::vector<std::string> args;
    std::string func, start;
  } cases[] = {
      {{"crypto"}, "ssl_aes_encrypt", "ssl_aes_encrypt failed: ssl_aes_encrypt parameter error"},
      {{"refused", std::to_string(closed_port)},
       "ssl_tcp_send_msg",
       "ssl_tcp_send_msg " + at + ": connecting or the TLS handshake failed: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{FAILURE_CHILD, "-"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::command_result r;
    const std::vector<test::log_entry> lines = child_lines(argv, r);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].func, c.func);
    EXPECT_EQ(lines[0].message.rfind(c.start, 0), 0u) << lines[0].message;
    // The reason is the one the child's ssl_last_error_text gave.
    const std::size_t at_reason = r.out.find("reason ");
    ASSERT_NE(at_reason, std::string::npos) << r.out;
    std::string reason = r.out.substr(at_reason + 7, r.out.find('\n', at_reason) - at_reason - 7);
    if (!reason.empty() && reason.back() == '\r') reason.pop_back();
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(lines[0].message.substr(lines[0].message.size() - reason.size()), reason);
  }
}

}  // namespace
}  // namespace quillsec
