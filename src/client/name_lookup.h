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

namespace testing {
// Replaces the system resolver behind lookup_host (null restores it), so
// that slow and failing lookups can be tested.
using resolver_fn = int (*)(const char *host, std::uint16_t port,
                            std::vector<platform::address> &out);
void set_resolver(resolver_fn fn) noexcept;
}  // namespace testing

}  // namespace quillsec
