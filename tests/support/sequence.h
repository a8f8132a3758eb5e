// Frame sequence numbers as the process-wide counter hands them out: 1, 2,
// ..., the largest signed 32-bit value, then 0. Every case of a test program
// draws from the same counter, so a test reads the next number first and
// expects the later ones relative to it.
#pragma once

#include <cstdint>

#include "ssl_thread_locking.h"

namespace quillsec::test {

// The number the counter gives `steps` draws after `from`.
constexpr std::uint32_t sequence_after(std::uint32_t from, std::uint32_t steps = 1) {
  return (from + steps) & 0x7FFFFFFFu;
}

// Draws one number; the next frame gets sequence_after() of it.
inline std::uint32_t draw_sequence() {
  return static_cast<std::uint32_t>(next_sequence());
}

}  // namespace quillsec::test
