#include "log.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"
#include "quillsec.h"

namespace quillsec {
namespace {

using log_callback = void (*)(const char *line, void *user);

// The current sink and the number of lines being handed to each of the last
// two generations of it. Replacing the callback waits until the lines of the
// replaced generation are done, so that its user data can be freed.
struct log_sink {
  std::mutex m;
  std::condition_variable drained;
  std::mutex setter;  // one replacement at a time
  // Whether a callback is set, readable without the lock: lines without a
  // callback go straight to the platform sink.
  std::atomic<bool> has_callback{false};
  log_callback cb = nullptr;
  void *user = nullptr;
  std::uint64_t generation = 0;
  int active[2] = {0, 0};
};

log_sink &sink() {
  // Never destroyed: threads may still log while the process exits.
  static log_sink *s = new log_sink;
  return *s;
}

thread_local bool in_callback = false;

// What the default sink (no callback) lets through, chosen by QUILLSEC_LOG:
// "all", "error" (the default, also for any other value) or "off".
enum class sink_filter { all, error, off };

sink_filter filter_from_environment() noexcept {
  char value[16];
  if (!platform::read_environment("QUILLSEC_LOG", value, sizeof value)) return sink_filter::error;
  auto is = [&](const char *word) {
    std::size_t i = 0;
    for (; word[i] != '\0'; ++i) {
      char c = value[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return value[i] == '\0';
  };
  if (is("all")) return sink_filter::all;
  if (is("off")) return sink_filter::off;
  return sink_filter::error;
}

// Read once, when the first line is logged; later changes to the
// environment do not count.
sink_filter default_sink_filter() noexcept {
  static const sink_filter f = filter_from_environment();
  return f;
}

bool default_sink_takes(log_level level) noexcept {
  switch (default_sink_filter()) {
    case sink_filter::all:
      return true;
    case sink_filter::error:
      return level == log_level::error;
    case sink_filter::off:
      return false;
  }
  return false;
}

void deliver(log_level level, const char *line, std::size_t len) {
  log_sink &s = sink();
  if (!s.has_callback.load(std::memory_order_acquire)) {
    if (default_sink_takes(level)) platform::debug_output(line, len);
    return;
  }
  log_callback cb;
  void *user;
  std::uint64_t gen;
  {
    std::lock_guard lock(s.m);
    cb = s.cb;
    user = s.user;
    gen = s.generation;
    if (cb != nullptr) ++s.active[gen & 1];
  }
  if (cb == nullptr) {
    if (default_sink_takes(level)) platform::debug_output(line, len);
    return;
  }
  const bool outer = !in_callback;
  in_callback = true;
  cb(line, user);
  if (outer) in_callback = false;
  {
    std::lock_guard lock(s.m);
    if (--s.active[gen & 1] == 0) s.drained.notify_all();
  }
}

}  // namespace

void log_write(log_level level, const char *func, int line, const char *fmt, ...) noexcept {
  const int saved_error = platform::last_error();
  const bool filtered = !default_sink_takes(level);
  // A line that no callback takes and the default sink drops is not even
  // formatted.
  if (filtered && !sink().has_callback.load(std::memory_order_acquire)) {
    platform::set_last_error(saved_error);
    return;
  }
  char buf[log_buffer_size];
  // Room for the text: the buffer less the line feed and the NUL.
  constexpr int text_room = log_buffer_size - 2;
  int n = std::snprintf(buf, text_room + 1, "[%d] SSL %s\t<%s>\t<%d>,", platform::process_id(),
                        level == log_level::error ? "ERROR" : "INFO ", func != nullptr ? func : "",
                        line);
  if (n < 0) n = 0;
  if (n > text_room) n = text_room;
  if (n < text_room) {
    va_list args;
    va_start(args, fmt);
    const int m = std::vsnprintf(buf + n, static_cast<std::size_t>(text_room + 1 - n), fmt, args);
    va_end(args);
    if (m > 0) n = (n + m > text_room) ? text_room : n + m;
  }
  buf[n] = '\n';
  buf[n + 1] = '\0';
  deliver(level, buf, static_cast<std::size_t>(n) + 1);
  platform::set_last_error(saved_error);
}

}  // namespace quillsec

extern "C" QUILLSEC_API void ssl_set_log_callback(void (*cb)(const char *line, void *user),
                                                  void *user) noexcept {
  using quillsec::sink;
  auto &s = sink();
  std::lock_guard serial(s.setter);
  std::unique_lock lock(s.m);
  const std::uint64_t old = s.generation;
  s.cb = cb;
  s.user = user;
  s.has_callback.store(cb != nullptr, std::memory_order_release);
  ++s.generation;
  // A callback that replaces itself cannot wait for its own line to finish.
  if (quillsec::in_callback) return;
  s.drained.wait(lock, [&] { return s.active[old & 1] == 0; });
}
