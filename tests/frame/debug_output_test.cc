// Windows: with no log callback, lines go to the debug output channel
// (OutputDebugStringA). With no debugger attached, Windows hands that text
// to whoever holds the DBWIN_BUFFER mapping and its two events; the test
// takes that role. The objects are shared by every process of the session,
// so this program runs alone (RUN_SERIAL).
#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <cstring>
#include <string>

#include "log.h"
#include "support/log_capture.h"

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
  QS_LOG_INFO("ssl_uninit", "quillsec dll fini success. initCount:%d", 0);
  EXPECT_EQ(WSAGetLastError(), 10054);
  DWORD pid = 0;
  std::string out;
  ASSERT_TRUE(reader.take(pid, out, 5000));
  EXPECT_EQ(pid, GetCurrentProcessId());
  auto e = test::parse_log_line(out);
  ASSERT_TRUE(e.has_value()) << out;
  EXPECT_EQ(e->pid, static_cast<int>(pid));
  EXPECT_EQ(e->level, "INFO");
  EXPECT_EQ(e->func, "ssl_uninit");
  EXPECT_EQ(e->message, "quillsec dll fini success. initCount:0");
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

}  // namespace
}  // namespace quillsec
