/*
 * Collects log lines through a callback and lets tests search them. The callback appends each raw
 * line under a mutex and wakes waiters; parsing happens later, on the reader's side. Exact queries
 * work on a parsed copy, in which a malformed line fails the test, while the waiting query scans
 * the stored lines in place.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <charconv>

#include "quillsec.h"

namespace quillsec::test {

namespace {

// Moves s past the number only on success: "42] SSL" gives 42 and leaves "] SSL". An empty,
// non-numeric or overflowing field returns false.
bool take_int(std::string_view &s, int &out) {
  const char *end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  if (ec != std::errc() || p == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(p - s.data()));
  return true;
}

bool take(std::string_view &s, std::string_view prefix) {
  // substr stops at the end of s, so a text shorter than the prefix simply does not match.
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::optional<log_entry> parse_log_line(std::string_view s) {
  log_entry e;
  if (s.empty() || s.back() != '\n') return std::nullopt;
  s.remove_suffix(1);
  if (s.find('\n') != std::string_view::npos) return std::nullopt;
  if (!take(s, "[") || !take_int(s, e.pid) || !take(s, "] SSL ")) return std::nullopt;
  if (take(s, "ERROR\t<")) {
    e.level = "ERROR";
  } else if (take(s, "INFO \t<")) {
    e.level = "INFO";
  } else {
    return std::nullopt;
  }
  // The first such separator ends the function name. From "f>\t<12>,hi" the name is "f", and
  // dropping close + 3 characters leaves "12>,hi".
  const auto close = s.find(">\t<");
  if (close == std::string_view::npos) return std::nullopt;
  e.func = std::string(s.substr(0, close));
  s.remove_prefix(close + 3);
  if (!take_int(s, e.line) || !take(s, ">,")) return std::nullopt;
  e.message = std::string(s);
  return e;
}

log_capture::log_capture() {
  // The library keeps this pointer until the destructor clears it, so the object must stay where
  // it is.
  ssl_set_log_callback(&log_capture::on_line, this);
}

log_capture::~log_capture() {
  ssl_set_log_callback(nullptr, nullptr);
}

void log_capture::on_line(const char *line, void *self) {
  auto *c = static_cast<log_capture *>(self);
  {
    std::lock_guard lock(c->m_);
    c->lines_.emplace_back(line);
  }
  c->added_.notify_all();
}

std::vector<std::string> log_capture::lines() const {
  std::lock_guard lock(m_);
  return lines_;
}

std::vector<log_entry> log_capture::entries() const {
  std::vector<log_entry> out;
  // lines() returns a copy, so parsing and reporting run without the mutex and do not hold up
  // logging threads.
  for (const auto &l : lines()) {
    auto e = parse_log_line(l);
    EXPECT_TRUE(e.has_value()) << "malformed log line: " << l;
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

void log_capture::clear() {
  std::lock_guard lock(m_);
  lines_.clear();
}

int log_capture::count(std::string_view level, std::string_view func,
                       std::string_view message) const {
  int n = 0;
  for (const auto &e : entries()) {
    if (e.level == level && e.func == func && e.message == message) ++n;
  }
  return n;
}

bool log_capture::wait_for(std::string_view level, std::string_view func, std::string_view prefix,
                           std::chrono::milliseconds timeout) const {
  // Lines logged before the call count too, as the predicate is tested before the first wait. It
  // reads lines_ directly, because lines() would lock the mutex already held here. Malformed lines
  // are skipped.
  std::unique_lock lock(m_);
  return added_.wait_for(lock, timeout, [&] {
    for (const auto &l : lines_) {
      const auto e = parse_log_line(l);
      if (e && e->level == level && e->func == func && e->message.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  });
}

std::string log_capture::dump() const {
  std::string out;
  for (const auto &e : entries()) out += e.level + " <" + e.func + "> " + e.message + "\n";
  return out;
}

}  // namespace quillsec::test
