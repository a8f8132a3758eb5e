// Turning the host of a request into the addresses to try, within the
// call's deadline.
#pragma once

#include <cstdint>
#include <vector>

#include "client/call_timer.h"
#include "platform/platform.h"

namespace quillsec {

enum class lookup_status {
  ok,         // out holds one address or more
  failed,     // the resolver gave an error (error), or no address
  timed_out,  // the deadline passed before the resolver answered
  no_answer,  // without a deadline: no answer within timeout_ms (error: try again)
  busy,       // max_lookups workers are still running (error: try again)
};

// How many lookup workers may run at once in the process. A resolver that
// hangs keeps its workers; beyond this, lookups fail at once.
constexpr int max_lookups = 64;

struct lookup_result {
  lookup_status status = lookup_status::failed;
  int error = 0;  // the resolver's code when failed
};

// Resolves host for port. A numeric IPv4 or IPv6 address needs no lookup.
// A name goes to the system resolver on a worker thread that the call waits
// for until the deadline, or without one for timeout_ms; a worker that
// answers late finds nobody waiting and throws its answer away (it touches
// only the job it co-owns).
lookup_result lookup_host(const char *host, std::uint16_t port, const call_timer &t,
                          std::vector<platform::address> &out) noexcept;

// The address of a numeric IPv4 or IPv6 host (no lookup); false for a name.
// The thread's last error is kept.
bool numeric_host(const char *host, std::uint16_t port, platform::address &out) noexcept;

// For a caller that does not wait: starts the lookup of a name on a worker,
// which calls done(arg, error, addresses) once the resolver answers (error
// 0 and no address is a failure too). done runs on the worker, must not
// block, and owns nothing of the caller's but arg; the caller keeps arg
// valid until done has run. Returns ok when the worker started; busy
// (max_lookups running) or failed (no thread: error memory) with the
// error to report, and then done is never called.
using lookup_done_fn = void (*)(void *arg, int error, std::vector<platform::address> &found);
lookup_result start_lookup(const char *host, std::uint16_t port, lookup_done_fn done,
                           void *arg) noexcept;

namespace testing {
// Replaces the system resolver behind lookup_host (null restores it), so
// that slow and failing lookups can be tested.
using resolver_fn = int (*)(const char *host, std::uint16_t port,
                            std::vector<platform::address> &out);
void set_resolver(resolver_fn fn) noexcept;
// Lookup workers still running in the process, for a test that must wait
// until those it left behind have ended.
int lookups_running() noexcept;
}  // namespace testing

}  // namespace quillsec
