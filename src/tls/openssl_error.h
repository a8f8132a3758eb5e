// Reading OpenSSL's per-thread error queue for log lines and detail errors.
#pragma once

#include <openssl/err.h>

#include <cstdint>

namespace quillsec::tls {

// Shown in a log line in place of a reason when the queue was empty, or when
// OpenSSL has no text for the error.
inline constexpr const char *no_error_text = "no OpenSSL error queued";
inline constexpr const char *unknown_error_text = "unknown OpenSSL error";

// Takes the oldest error off the queue and returns its reason text.
inline const char *take_reason() noexcept {
  const unsigned long e = ERR_get_error();
  if (e == 0) return no_error_text;
  const char *text = ERR_reason_error_string(e);
  return text != nullptr ? text : unknown_error_text;
}

// The reason text of the oldest queued error, or fallback when the queue is
// empty or OpenSSL has no text for it; the queue is left empty.
inline const char *reason_or(const char *fallback) noexcept {
  const unsigned long e = ERR_peek_error();
  const char *text = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return text != nullptr ? text : fallback;
}

// Takes the oldest error off the queue as the 32-bit value a detail error
// holds (0 when the queue is empty).
inline int take_error() noexcept {
  return static_cast<int>(static_cast<std::uint32_t>(ERR_get_error()));
}

}  // namespace quillsec::tls
