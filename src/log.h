// The diagnostic log writer. Every line has the layout
//   "[pid] SSL ERROR\t<function>\t<line>," message "\n"
// (INFO lines carry "SSL INFO " with a space), is at most 10240 bytes with
// its line feed and NUL, and goes to the log callback (every line) or the
// platform sink, as QUILLSEC_LOG says: by default one summary line per
// failed public call, "error" every ERROR line, "all" every line, "off"
// nothing.
//
// Per-call failure reasons. While a call_report is installed on a thread
// (report_scope), every ERROR line logged there, and every reason noted
// with QS_REASON, is offered to it; it keeps the most specific one (the
// highest reason_rank, the first of equal rank). Each exported function
// installs one for its duration (QS_PUBLIC_CALL): when the call ends with
// a reason, that reason becomes the thread's ssl_last_error_text and, on
// the default sink, the call's one summary line. A loop that steps many
// requests on one thread gives each request its own call_report, installs
// it while it steps that request, and ends a failed request with
// write_summary.
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <memory>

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

// How much a line, or a reason noted without a line, says about why a call
// failed.
enum class reason_rank : std::uint8_t {
  none,
  line,     // any ERROR line: its message, when nothing better is known
  cause,    // what went wrong underneath: a system error's text, the
            // resolver's, a peer's alert, a time-out naming its step
  verdict,  // the check that decided the result: verification, pins, a
            // passed deadline
};

// Room for a reason, its NUL included; longer reasons are cut.
inline constexpr std::size_t reason_capacity = 1024;

// What one call (or one request) came to: its most specific reason. Costs
// nothing until a reason is offered: the text's storage is allocated then.
class call_report {
 public:
  call_report() noexcept = default;
  call_report(const call_report &) = delete;
  call_report &operator=(const call_report &) = delete;

  // Whether a reason was offered: an ERROR line, or a noted reason.
  bool failed() const noexcept { return rank_ != reason_rank::none; }
  reason_rank rank() const noexcept { return rank_; }
  // The reason, "" when none (or when no memory could hold its text).
  const char *reason() const noexcept { return text_ != nullptr ? text_.get() : ""; }
  // Keeps text (len bytes, no NUL needed) when rank is above the one kept.
  void offer(reason_rank rank, const char *text, std::size_t len) noexcept;
  // Forgets the reason, for a report that is used again.
  void reset() noexcept;
  // Offers this report's reason to another (a request's to the call that
  // ran it).
  void give_to(call_report &other) const noexcept;

 private:
  reason_rank rank_ = reason_rank::none;
  std::unique_ptr<char[]> text_;
};

// Installs r as the calling thread's report while it lives, and puts back
// the one installed before.
class report_scope {
 public:
  explicit report_scope(call_report &r) noexcept;
  ~report_scope();
  report_scope(const report_scope &) = delete;
  report_scope &operator=(const report_scope &) = delete;

 private:
  call_report *previous_;
};

// The report installed on the calling thread, or null.
call_report *current_report() noexcept;

// Hands the summary line of a failed call or request to the default sink,
// when the sink writes summaries (no callback, QUILLSEC_LOG unset): an ERROR
// line with func as its function-name field and the message
//   "<func> <host>:<port>: <result>: <reason>"
// (host and port only when host is not null, an IPv6 address in brackets;
// ": <reason>" only when the report has one). Never goes to the callback:
// that has had the call's own lines.
void write_summary(const char *func, int line, const char *host, unsigned int port,
                   const char *result, const call_report &r) noexcept;

// A thread's reports: the one installed, and the reason of its last failed
// public call (ssl_last_error_text).
struct thread_reports {
  call_report *current;
  char last_text[reason_capacity];
  // Set on a thread whose lines must reach no sink while it is true (a
  // request engine's I/O thread, when its engine says so).
  const std::atomic<bool> *quiet;
};

// The calling thread's own: plain data, constant-initialised, so that a
// call's guard reaches it with one thread-local lookup and no set-up.
extern constinit thread_local thread_reports this_thread_reports;

// Where an exported function's guard stands: the function-name field and
// source line of its summary.
struct call_site {
  const char *func;
  int line;
};

// A failed call's end: its reason becomes the thread's last error text, and
// its summary is written (result null: no request).
void finish_failed_call(thread_reports &t, const call_site &site, const char *result,
                        const char *host, unsigned int port, const call_report &r) noexcept;

// The guard of an exported function: installs its own report for the call
// and, when the call ends with a reason, makes that the thread's last error
// text and writes the call's summary line. A call that ends without one
// empties the last error text, unless it is a query (Query: the accessors
// of detail errors and texts), which leaves it for the caller to read. The
// success path is one thread-local lookup and a few stores.
template <bool Query>
class basic_public_call {
 public:
  explicit basic_public_call(const call_site &site) noexcept
      : thread_(this_thread_reports), previous_(thread_.current), site_(&site) {
    thread_.current = &report_;
  }
  ~basic_public_call() {
    thread_.current = previous_;
    if (report_.failed()) {
      finish_failed_call(thread_, *site_, result_, host_, port_, report_);
    } else if (!Query) {
      thread_.last_text[0] = '\0';
    }
  }
  basic_public_call(const basic_public_call &) = delete;
  basic_public_call &operator=(const basic_public_call &) = delete;

  // For a request: its result text, and its peer (host null: none), named
  // in the summary.
  void set_request(const char *result_text, const char *host, unsigned int port) noexcept {
    result_ = result_text;
    host_ = host;
    port_ = port;
  }

 private:
  call_report report_;
  thread_reports &thread_;
  call_report *previous_;
  const call_site *site_;
  const char *result_ = nullptr;  // host_ and port_ are read only when set
  const char *host_;
  unsigned int port_;
};
using public_call = basic_public_call<false>;
using public_query = basic_public_call<true>;

// The calling thread's last error text (see ssl_last_error_text).
const char *last_error_text() noexcept;

// Formats one line and hands it on. func is the function-name field, line the
// source line of the logging call. An ERROR line is offered to the thread's
// report with rank. Never fails the caller; errno is kept.
void log_write(log_level level, reason_rank rank, const char *func, int line, const char *fmt,
               ...) noexcept QUILLSEC_PRINTF(5, 6);

// Offers a reason to the thread's report without logging a line: for a cause
// that the call's lines do not name in words. Formatted only when a report
// is installed and would keep it.
void note_reason(reason_rank rank, const char *fmt, ...) noexcept QUILLSEC_PRINTF(2, 3);

}  // namespace quillsec

// Log macros: the function-name field is given explicitly, the source line is
// the caller's. QS_LOG_CAUSE and QS_LOG_VERDICT log an ERROR line whose
// message is a reason of that rank.
#define QS_LOG_ERROR(func, ...)                                                              \
  ::quillsec::log_write(::quillsec::log_level::error, ::quillsec::reason_rank::line, (func), \
                        __LINE__, __VA_ARGS__)
#define QS_LOG_CAUSE(func, ...)                                                               \
  ::quillsec::log_write(::quillsec::log_level::error, ::quillsec::reason_rank::cause, (func), \
                        __LINE__, __VA_ARGS__)
#define QS_LOG_VERDICT(func, ...)                                                               \
  ::quillsec::log_write(::quillsec::log_level::error, ::quillsec::reason_rank::verdict, (func), \
                        __LINE__, __VA_ARGS__)
#define QS_LOG_INFO(func, ...)                                                              \
  ::quillsec::log_write(::quillsec::log_level::info, ::quillsec::reason_rank::none, (func), \
                        __LINE__, __VA_ARGS__)
// A reason without a line (see note_reason).
#define QS_REASON(rank, ...) ::quillsec::note_reason(::quillsec::reason_rank::rank, __VA_ARGS__)
// The guard of an exported function, named func in the call's summary.
#define QS_PUBLIC_CALL(func)                                         \
  static constexpr ::quillsec::call_site qs_site_{(func), __LINE__}; \
  ::quillsec::public_call qs_call_(qs_site_)
#define QS_PUBLIC_QUERY(func)                                        \
  static constexpr ::quillsec::call_site qs_site_{(func), __LINE__}; \
  ::quillsec::public_query qs_call_(qs_site_)
