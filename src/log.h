// The diagnostic log writer. Every line has the layout
//   "[pid] SSL ERROR\t<function>\t<line>," message "\n"
// (INFO lines carry "SSL INFO " with a space), is at most 10240 bytes with
// its line feed and NUL, and goes to the log callback (every line) or the
// platform sink (filtered by QUILLSEC_LOG: ERROR lines only by default).
#pragma once

#if defined(__GNUC__)
#if defined(__MINGW32__)
#define QUILLSEC_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define QUILLSEC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
#else
#define QUILLSEC_PRINTF(fmt, args)
#endif

namespace quillsec {

enum class log_level { error, info };

// Size of the line buffer: text, line feed and NUL together never exceed it.
inline constexpr int log_buffer_size = 10240;

// Formats one line and hands it on. func is the function-name field, line the
// source line of the logging call. Never fails the caller; errno is kept.
void log_write(log_level level, const char *func, int line, const char *fmt, ...) noexcept
    QUILLSEC_PRINTF(4, 5);

}  // namespace quillsec

// Log macros: the function-name field is given explicitly, the source line is
// the caller's.
#define QS_LOG_ERROR(func, ...) \
  ::quillsec::log_write(::quillsec::log_level::error, (func), __LINE__, __VA_ARGS__)
#define QS_LOG_INFO(func, ...) \
  ::quillsec::log_write(::quillsec::log_level::info, (func), __LINE__, __VA_ARGS__)
