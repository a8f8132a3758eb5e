// The counters of one loop of the frame server; summed for
// ssl_server_get_stats.
#pragma once

#include <atomic>

namespace quillsec {

// Cache-line apart, so that loops never write to one line.
struct alignas(64) server_counters {
  std::atomic<unsigned long long> connections{0}, requests{0}, replies{0}, bad_frames{0},
      timed_out{0}, refused{0}, handshake_failures{0}, resumed_handshakes{0};
};

}  // namespace quillsec
