// Shared by the fuzz targets: silence the library's log, and the key a
// frame reader is given, chosen by one input byte.
#pragma once

#include <cstdint>

#include "quillsec.h"

namespace quillsec::fuzz {

// Drops every log line; called once per process.
inline void silence_log() {
  static const bool done = (ssl_set_log_callback([](const char *, void *) {}, nullptr), true);
  (void)done;
}

// Bit 0: a 16-byte key; else bit 1: a 3-byte key (used zero-padded); else
// no key.
inline const char *pick_key(std::uint8_t b) {
  if (b & 1) return "0123456789abcdef";
  if (b & 2) return "key";
  return nullptr;
}

}  // namespace quillsec::fuzz
