// Collects the library's log lines while it lives, through
// ssl_set_log_callback; the destructor restores standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsec::test {

// One line taken apart: "[pid] SSL LEVEL\t<func>\t<line>,message\n".
struct log_entry {
  int pid = 0;
  std::string level;  // "ERROR" or "INFO"
  std::string func;
  int line = 0;
  std::string message;  // without the line feed
};

// Parses one line; nullopt when it does not have the library's layout
// (including the single final line feed).
std::optional<log_entry> parse_log_line(std::string_view line);

class log_capture {
 public:
  log_capture();
  ~log_capture();
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  std::vector<std::string> lines() const;  // raw, line feed included
  std::vector<log_entry> entries() const;  // parsed; a malformed line fails the test
  void clear();

  // Number of lines with this level, function-name field and message.
  int count(std::string_view level, std::string_view func, std::string_view message) const;
  bool has_error(std::string_view func, std::string_view message) const {
    return count("ERROR", func, message) > 0;
  }
  bool has_info(std::string_view func, std::string_view message) const {
    return count("INFO", func, message) > 0;
  }
  // Waits until a line with this level and function-name field whose
  // message starts with prefix has been logged, or timeout passes; true
  // when it has. For tests that must let the library act before the peer
  // goes on.
  bool wait_for(std::string_view level, std::string_view func, std::string_view prefix,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // "level <func> message" of every line, for readable failure output.
  std::string dump() const;

 private:
  static void on_line(const char *line, void *self);
  mutable std::mutex m_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace quillsec::test
