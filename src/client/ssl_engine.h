// The request engine: many requests of one client handle at once, each the
// state machine of ssl_client_send_msg (client_request), driven by a few
// I/O threads, each with its own poller.
//
// Threads and ownership:
// - A submitted request belongs to one I/O thread (its owner) from submit
//   to its result: only the owner runs its machine, watches its socket,
//   times it and frees it. Other threads hand the owner work through its
//   inbox and wake its poller: a new request, a request let in by the
//   limits, a cancel, a name lookup's answer. Messages name requests by id,
//   so that one for a request that has finished meanwhile finds nothing.
// - The engine's lock guards what all threads share: the ids of unfinished
//   requests, the limits and the queues of requests waiting for a place
//   (first in first out, linked through the requests, O(1) each way), and
//   the count of requests in flight per peer.
// - Results go to the callback on the owner thread, or to the results list
//   that ssl_engine_poll takes from (its own lock, a condition variable for
//   poll and the wait handle for the caller's loop).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "buffer.h"
#include "client/client_request.h"
#include "client/ssl_client.h"
#include "detail_error.h"
#include "log.h"
#include "platform/platform.h"
#include "quillsec.h"

namespace quillsec {

class io_thread;
struct engine_peer;

// One submitted request, from submit until its result is taken.
struct engine_request {
  using clock = call_timer::clock;

  // Links: a waiting queue (its peer's or the engine's), later the results.
  engine_request *prev = nullptr;
  engine_request *next = nullptr;

  std::uint64_t id = 0;
  void *user = nullptr;
  // What submit copied: the body has header_size bytes before it and
  // trailer_size after, where the frame is built.
  std::string host;
  unsigned int port = 0;
  std::uint32_t cmd = 0;
  int tranlen = 0;
  buffer_ptr frame;
  int body_len = 0;
  buffer_ptr key;  // NUL-terminated, wiped when freed; null for none
  unsigned char use_tls = 0;
  int mode = 0;
  int timeout_ms = 0;
  bool has_deadline = false;
  clock::time_point deadline{};
  clock::time_point submitted{};
  std::shared_ptr<const client_snapshot> snap;

  // Where the limits have it (under the engine's lock).
  enum class place : unsigned char { peer_queue, queue, admitted, removed };
  place where = place::admitted;
  bool holds_peer = false;  // counted in its peer's in-flight requests
  bool cancelled = false;
  engine_peer *peer = nullptr;
  io_thread *owner = nullptr;

  // The owner's inbox (under its lock): linked while the owner has yet to
  // look at it (it is new, let in, or cancelled).
  engine_request *work_prev = nullptr;
  engine_request *work_next = nullptr;
  bool in_work = false;

  // The owner's.
  bool seen = false;
  std::unique_ptr<client_request> machine;
  bool looking_up = false;
  bool started = false;
  platform::socket_t watched = platform::invalid_socket;
  unsigned interest = 0;
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  std::size_t heap_index = npos;
  clock::time_point expiry{};
  detail_record detail;
  call_report report;

  ssl_engine_result result{};

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  ~engine_request();
};

// A host and port, with the requests it has in flight and those waiting
// for one of its places.
struct engine_peer {
  std::string key;
  int in_flight = 0;
  engine_request *head = nullptr;
  engine_request *tail = nullptr;
};

class ssl_engine {
 public:
  // Throws std::bad_alloc, std::system_error (no thread); check ok().
  ssl_engine(ssl_client &client, int threads);
  ~ssl_engine();
  ssl_engine(const ssl_engine &) = delete;
  ssl_engine &operator=(const ssl_engine &) = delete;

  // Whether every thread got its poller and the wait handle exists.
  bool ok() const noexcept { return ok_; }

  int set_limits(int max_in_flight, int max_per_peer, int max_queued) noexcept;
  int submit(const ssl_engine_request &r, unsigned long long *id) noexcept;
  int cancel(unsigned long long id) noexcept;
  int poll(ssl_engine_result *out, int max, int timeout_ms) noexcept;
  void set_callback(void (*cb)(const ssl_engine_result *, void *), void *user) noexcept;
  std::intptr_t wait_handle() const noexcept { return results_signal_.native(); }
  void read_stats(ssl_engine_stats &out) const noexcept;
  // Whether the calling thread is one of this engine's (in its callback).
  bool on_own_thread() const noexcept;

  // ---- For the I/O threads -----------------------------------------------

  ssl_client &client() noexcept { return client_; }
  // A request of the owner's ended (its result filled in): lets the next
  // waiting ones in, counts it and hands the result on. Frees q unless it
  // went to the results list.
  void finish(engine_request *q) noexcept;
  // The request's deadline passed while it waited for a place: true when
  // it was still waiting (it is then out of its queue).
  bool leave_queue(engine_request *q) noexcept;

  std::atomic<unsigned long long> full_handshakes{0}, resumed_handshakes{0};

 private:
  friend class io_thread;

  struct stats_counters {
    std::atomic<unsigned long long> submitted{0}, completed{0}, failed{0}, cancelled{0};
  };

  // Under m_: lets waiting requests in while the limits allow, handing
  // each to its owner.
  void admit_locked() noexcept;
  void admit_peer_locked(engine_peer &p) noexcept;
  // Under m_: takes q out of the queue it waits in.
  void unqueue_locked(engine_request *q) noexcept;
  // Under m_: q, out of its peer's queue without a place there, lets go
  // of the peer, which goes too once nothing else holds it.
  void leave_peer_locked(engine_request *q) noexcept;
  engine_peer *peer_of_locked(const std::string &key);
  // The in-flight limit that leaves 64 descriptors of the process free.
  static int descriptor_cap() noexcept;
  void deliver(engine_request *q) noexcept;

  ssl_client &client_;
  std::vector<std::unique_ptr<io_thread>> threads_;
  bool ok_ = false;

  mutable std::mutex m_;
  bool closing_ = false;
  std::uint64_t next_id_ = 0;
  std::size_t next_thread_ = 0;
  int max_in_flight_ = 0;
  int max_per_peer_ = 0;
  std::atomic<bool> per_peer_limit_{false};  // max_per_peer_ > 0, read without the lock

 public:
  // Set: the engine's threads write no log lines (ssl_engine_set_lines).
  std::atomic<bool> quiet{false};

 private:
  int max_queued_ = 0;
  long long in_flight_ = 0;
  long long queued_ = 0;
  std::unordered_map<std::uint64_t, engine_request *> live_;
  std::unordered_map<std::string, std::unique_ptr<engine_peer>> peers_;
  engine_request *head_ = nullptr;  // waiting for a place in flight
  engine_request *tail_ = nullptr;

  // Results.
  mutable std::mutex rm_;
  std::condition_variable results_cv_;
  std::condition_variable callbacks_done_;
  engine_request *results_head_ = nullptr;
  engine_request *results_tail_ = nullptr;
  void (*cb_)(const ssl_engine_result *, void *) = nullptr;
  void *cb_user_ = nullptr;
  int callbacks_running_ = 0;
  bool discarding_ = false;  // being freed: results are dropped
  platform::wait_handle results_signal_;

  stats_counters stats_;
};

}  // namespace quillsec

// The handle is the record itself.
struct hssl_engine_st final : quillsec::ssl_engine {
  using quillsec::ssl_engine::ssl_engine;
};
