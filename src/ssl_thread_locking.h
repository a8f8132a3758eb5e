// Process-wide state of the library: the init count and flag, the slots of
// the per-thread detail error, and the message sequence counter.
#pragma once

#include <cstdint>

#include "quillsec_version.h"

namespace quillsec {

// The version text of the start-up line: the project's version and the date
// of the release it continues.
inline constexpr const char *version_text = QUILLSEC_VERSION_STRING ".20220822";

// True once the one-time initialisation of ssl_init has completed and until
// the last ssl_uninit.
bool initialised() noexcept;

// Slot handles of the detail error (-1 while not created).
struct detail_slot_handles {
  int code;
  int sys_error;
  int ssl_error;
};
detail_slot_handles detail_slots() noexcept;

// The next message sequence number: 1 first, rising by one per call across
// all threads, 0 after the largest signed 32-bit value.
std::int32_t next_sequence() noexcept;

namespace testing {
// Sets the counter, so that the next number is value + 1 (or 0 after the
// largest value).
void set_sequence(std::int32_t value) noexcept;
// Replaces the creator of thread-local slots (null restores the platform's),
// so that a failing creation can be tested.
void set_slot_creator(int (*create)()) noexcept;
}  // namespace testing

}  // namespace quillsec
