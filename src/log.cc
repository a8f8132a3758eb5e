#include "log.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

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

}  // namespace

constinit thread_local thread_reports this_thread_reports{};

namespace {

// What the default sink (no callback) writes, chosen by QUILLSEC_LOG:
// "error" every ERROR line, "all" every line, "off" nothing; unset (or any
// other value) one summary line per failed public call, and ERROR lines
// logged outside any call as they are.
enum class sink_mode { summary, error, all, off };

sink_mode mode_from_environment() noexcept {
  char value[16];
  if (!platform::read_environment("QUILLSEC_LOG", value, sizeof value)) return sink_mode::summary;
  auto is = [&](const char *word) {
    std::size_t i = 0;
    for (; word[i] != '\0'; ++i) {
      char c = value[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return value[i] == '\0';
  };
  if (is("error")) return sink_mode::error;
  if (is("all")) return sink_mode::all;
  if (is("off")) return sink_mode::off;
  return sink_mode::summary;
}

// Read once, when the first line is logged; later changes to the
// environment do not count.
sink_mode default_sink_mode() noexcept {
  static const sink_mode m = mode_from_environment();
  return m;
}

bool default_sink_takes(log_level level) noexcept {
  switch (default_sink_mode()) {
    case sink_mode::summary:
      // A call's own lines make its summary instead.
      return level == log_level::error && this_thread_reports.current == nullptr;
    case sink_mode::error:
      return level == log_level::error;
    case sink_mode::all:
      return true;
    case sink_mode::off:
      return false;
  }
  return false;
}

// Whether the calling thread's lines are kept from every sink (a quiet
// engine's thread). Read only for lines some sink would take.
bool thread_is_quiet() noexcept {
  const std::atomic<bool> *quiet = this_thread_reports.quiet;
  return quiet != nullptr && quiet->load(std::memory_order_relaxed);
}

bool has_callback() noexcept {
  return sink().has_callback.load(std::memory_order_acquire);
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

// The prefix of a line; returns its length, at most room.
int format_prefix(char *buf, int room, log_level level, const char *func, int line) noexcept {
  const int n = std::snprintf(buf, static_cast<std::size_t>(room) + 1, "[%d] SSL %s\t<%s>\t<%d>,",
                              platform::process_id(), level == log_level::error ? "ERROR" : "INFO ",
                              func != nullptr ? func : "", line);
  if (n < 0) return 0;
  return n > room ? room : n;
}

// Appends to buf at n (room for text, the NUL beyond it); returns the new
// length, at most room.
int append(char *buf, int n, int room, const char *fmt, va_list args) noexcept
    QUILLSEC_PRINTF(4, 0);
int append(char *buf, int n, int room, const char *fmt, va_list args) noexcept {
  if (n >= room) return room;
  const int m = std::vsnprintf(buf + n, static_cast<std::size_t>(room + 1 - n), fmt, args);
  if (m <= 0) return n;
  return n + m > room ? room : n + m;
}

int append_text(char *buf, int n, int room, const char *text) noexcept {
  const std::size_t len = std::strlen(text);
  const std::size_t take =
      n >= room
          ? 0
          : (len < static_cast<std::size_t>(room - n) ? len : static_cast<std::size_t>(room - n));
  std::memcpy(buf + n, text, take);
  return n + static_cast<int>(take);
}

}  // namespace

// ---- Reports ------------------------------------------------------------------

void call_report::offer(reason_rank rank, const char *text, std::size_t len) noexcept {
  if (rank <= rank_) return;
  rank_ = rank;
  if (text_ == nullptr) {
    text_.reset(new (std::nothrow) char[reason_capacity]);
    if (text_ == nullptr) return;
  }
  if (len > reason_capacity - 1) {
    len = reason_capacity - 1;
    // Not in the middle of a UTF-8 sequence.
    while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
  }
  std::memcpy(text_.get(), text, len);
  text_[len] = '\0';
}

void call_report::reset() noexcept {
  rank_ = reason_rank::none;
  if (text_ != nullptr) text_[0] = '\0';
}

void call_report::give_to(call_report &other) const noexcept {
  if (!failed()) return;
  const char *text = reason();
  other.offer(rank_, text, std::strlen(text));
}

report_scope::report_scope(call_report &r) noexcept : previous_(this_thread_reports.current) {
  this_thread_reports.current = &r;
}

report_scope::~report_scope() {
  this_thread_reports.current = previous_;
}

call_report *current_report() noexcept {
  return this_thread_reports.current;
}

void finish_failed_call(thread_reports &t, const call_site &site, const char *result,
                        const char *host, unsigned int port, const call_report &r) noexcept {
  const char *reason = r.reason();
  const std::size_t len = std::strlen(reason);
  std::memcpy(t.last_text, reason, len + 1);
  write_summary(site.func, site.line, result != nullptr ? host : nullptr, port, result, r);
}

const char *last_error_text() noexcept {
  return this_thread_reports.last_text;
}

void write_summary(const char *func, int line, const char *host, unsigned int port,
                   const char *result, const call_report &r) noexcept {
  if (default_sink_mode() != sink_mode::summary || has_callback()) return;
  if (thread_is_quiet()) return;
  const int saved_error = platform::last_error();
  char buf[log_buffer_size];
  constexpr int room = log_buffer_size - 2;
  int n = format_prefix(buf, room, log_level::error, func, line);
  n = append_text(buf, n, room, func != nullptr ? func : "");
  if (host != nullptr) {
    const bool v6 = std::strchr(host, ':') != nullptr;
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%s:%u", v6 ? "]" : "", port);
    n = append_text(buf, n, room, v6 ? " [" : " ");
    n = append_text(buf, n, room, host);
    n = append_text(buf, n, room, port_text);
  }
  if (host == nullptr && result == nullptr) {
    n = append_text(buf, n, room, " failed");
  } else {
    n = append_text(buf, n, room, ": ");
    n = append_text(buf, n, room, result != nullptr ? result : "failed");
  }
  if (r.reason()[0] != '\0') {
    n = append_text(buf, n, room, ": ");
    n = append_text(buf, n, room, r.reason());
  }
  buf[n] = '\n';
  buf[n + 1] = '\0';
  platform::debug_output(buf, static_cast<std::size_t>(n) + 1);
  platform::set_last_error(saved_error);
}

// ---- Lines --------------------------------------------------------------------

void log_write(log_level level, reason_rank rank, const char *func, int line, const char *fmt,
               ...) noexcept {
  const int saved_error = platform::last_error();
  call_report *report = level == log_level::error ? this_thread_reports.current : nullptr;
  const bool offered = report != nullptr && rank > report->rank();
  // A line that nobody takes is not even formatted.
  const bool shown = (has_callback() || default_sink_takes(level)) && !thread_is_quiet();
  if (!shown && !offered) {
    platform::set_last_error(saved_error);
    return;
  }
  char buf[log_buffer_size];
  // Room for the text: the buffer less the line feed and the NUL.
  constexpr int text_room = log_buffer_size - 2;
  const int prefix = format_prefix(buf, text_room, level, func, line);
  va_list args;
  va_start(args, fmt);
  const int n = append(buf, prefix, text_room, fmt, args);
  va_end(args);
  if (offered) report->offer(rank, buf + prefix, static_cast<std::size_t>(n - prefix));
  if (shown) {
    buf[n] = '\n';
    buf[n + 1] = '\0';
    deliver(level, buf, static_cast<std::size_t>(n) + 1);
  }
  platform::set_last_error(saved_error);
}

void note_reason(reason_rank rank, const char *fmt, ...) noexcept {
  call_report *report = this_thread_reports.current;
  if (report == nullptr || rank <= report->rank()) return;
  const int saved_error = platform::last_error();
  char buf[reason_capacity];
  va_list args;
  va_start(args, fmt);
  const int n = append(buf, 0, static_cast<int>(sizeof buf) - 1, fmt, args);
  va_end(args);
  report->offer(rank, buf, static_cast<std::size_t>(n));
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
