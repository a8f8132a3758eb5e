// Library-allocated buffers: zero-filled, made with the array allocator and
// released by ssl_free_buffer (delete[]).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace quillsec {

using buffer_ptr = std::unique_ptr<unsigned char[]>;

// A zero-filled buffer of n bytes, or null when n does not fit a signed
// 32-bit length or the memory cannot be had. Sizes are computed in 64 bits by
// the callers and checked here, never wrapped.
inline buffer_ptr new_buffer(std::int64_t n) noexcept {
  if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) return nullptr;
  return buffer_ptr(new (std::nothrow) unsigned char[static_cast<std::size_t>(n)]());
}

// A buffer of n bytes that is not zero-filled, for results whose every byte
// is written before the buffer is handed out (whatever a call does not
// write, it clears itself). Null as for new_buffer.
inline buffer_ptr new_unfilled_buffer(std::int64_t n) noexcept {
  if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) return nullptr;
  return buffer_ptr(new (std::nothrow) unsigned char[static_cast<std::size_t>(n)]);
}

}  // namespace quillsec
