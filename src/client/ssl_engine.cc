/*
 * Drives many client requests at once on a set of I/O threads. submit copies a request, admits or
 * queues it, and posts it to the thread that owns it until it ends. That thread steps the request
 * on poller events, timers and lookup answers; complete then passes the outcome to finish, which
 * gives the freed place to waiters, and on to deliver, which runs the callback or stores the
 * result for poll. The engine's m_ guards places and queues and may be held while an inbox lock is
 * taken, not the reverse; rm_ guards the results.
 */
#include "client/ssl_engine.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "protocol/frame.h"
#include "send_result.h"

namespace quillsec {
namespace {

constexpr const char *submit_func = "ssl_engine_submit";
// Used at construction and when set_limits is given 0. The in-flight figure is still lowered to
// what descriptor_cap allows.
constexpr int default_max_in_flight = 10000;
constexpr int default_max_queued = 1000000;
// Descriptors of the process left free by the in-flight limit.
constexpr long long spare_descriptors = 64;

using clock = engine_request::clock;

// What a request in flight costs beyond its buffers (its body, its reply,
// its addresses, OpenSSL's session): the engine's record and the machine.
static_assert(sizeof(engine_request) + sizeof(client_request) <= 2048);

// The engine whose thread this is (its callback may not wait for itself).
constinit thread_local const ssl_engine *running_engine = nullptr;

// The key under which requests are counted per peer. Names are not resolved, so two names of one
// machine count as two peers. The port is cut to 16 bits: host "server" with port 65979 (65536 +
// 443) gives "server|443". May throw std::bad_alloc, so submit calls it inside its try blocks.
std::string peer_key(const char *host, unsigned int port) {
  // A numeric address in one form, so that "::1" and "0::1" are one peer.
  platform::address a{};
  char text[64];
  std::string k;
  if (numeric_host(host, static_cast<std::uint16_t>(port), a) &&
      platform::address_text(a, text, sizeof text)) {
    k = text;
  } else {
    k = host;
  }
  k += '|';
  k += std::to_string(port & 0xFFFFu);
  return k;
}

long long elapsed_us(clock::time_point since) noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - since).count();
}

}  // namespace

engine_request::~engine_request() {
  if (key != nullptr) OPENSSL_cleanse(key.get(), std::strlen(reinterpret_cast<char *>(key.get())));
  if (frame != nullptr) {
    OPENSSL_cleanse(frame.get(), static_cast<std::size_t>(body_len) + frame_overhead);
  }
}

// ---- One I/O thread ----------------------------------------------------------

// What a thread shares with the name lookups it started: lookup workers may
// answer after the thread has gone, so this outlives it.
struct lookup_inbox {
  // One finished lookup. The key is the host|port text that begin_lookup made, by which
  // take_answers finds the requests waiting for it.
  struct answer {
    std::string key;
    int error = 0;
    std::vector<platform::address> found;
  };
  std::mutex m;
  // Read and cleared under m: an answer that finds it null is dropped, and one that finds it set
  // may wake the poller, since discard cannot finish while m is held.
  platform::poller *poller = nullptr;  // null once the thread has stopped
  std::vector<answer> answers;
};

// One thread with its poller, timers and lookups. Other threads reach it through post, unpost,
// request_stop and the lookup inbox; slots, heap and lookups_ are touched without a lock, by the
// thread itself while it runs and by discard after it has been joined.
class io_thread {
 public:
  explicit io_thread(ssl_engine &e);
  ~io_thread() = default;
  io_thread(const io_thread &) = delete;
  io_thread &operator=(const io_thread &) = delete;

  // Says whether the parts that could not report failure from the constructor were made. The
  // engine starts its threads after this held for all of them.
  bool ok() const noexcept { return poller_.valid() && scratch_ != nullptr && inbox_ != nullptr; }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Asks the thread to end after the step it is in.
  void request_stop() noexcept;
  void join() noexcept;
  // Once no thread of the engine runs: frees every request still here,
  // without a result. Requests of one thread are in the others' queues, so
  // none may go while another thread can still admit them.
  void discard() noexcept;
  void stop() noexcept {
    request_stop();
    join();
    discard();
  }

  // Hands q to this thread to look at: new, let in, or cancelled. Any
  // thread, under the engine's lock.
  void post(engine_request *q) noexcept;
  // Takes q out of the inbox (it has ended). Under the engine's lock.
  void unpost(engine_request *q) noexcept;

 private:
  // The requests that share one running lookup, in the order they asked.
  struct in_lookup {
    std::vector<engine_request *> waiting;
  };
  // While a request steps: its lines and detail errors are its own.
  struct stepping {
    report_scope report;
    detail_scope detail;
    explicit stepping(engine_request &q) noexcept : report(q.report), detail(q.detail) {}
  };

  void run() noexcept;
  void take_work() noexcept;
  void take_answers() noexcept;
  void look_at(engine_request *q, bool admitted, bool cancelled) noexcept;
  void begin(engine_request *q) noexcept;
  void advance(engine_request *q, client_request::need n) noexcept;
  // need::lookup while q waits for its name, else what q needs next.
  client_request::need begin_lookup(engine_request *q) noexcept;
  void end_lookup(engine_request *q) noexcept;
  void ready(engine_request *q) noexcept;
  void expired(engine_request *q) noexcept;
  void complete(engine_request *q, int forced) noexcept;
  bool watch(engine_request *q, platform::socket_t s, unsigned interest) noexcept;
  static void socket_closing(void *arg, platform::socket_t s) noexcept;
  static void lookup_answered(void *arg, int error, std::vector<platform::address> &found) noexcept;

  // Slots: a token names a slot and its generation, so that an event for
  // a request that ended in the same wait finds nothing.
  bool take_slot(engine_request *q) noexcept;
  void free_slot(engine_request *q) noexcept;
  engine_request *by_token(std::uint64_t token) const noexcept;
  static std::uint64_t token_of(const engine_request *q) noexcept {
    // The generation fills the upper 32 bits and the slot the lower: generation 3 in slot 5 gives
    // 0x0000000300000005. by_token takes it apart the same way.
    return (static_cast<std::uint64_t>(q->generation) << 32) | q->slot;
  }

  // Timers: a min-heap of the requests by expiry.
  void timer_set(engine_request *q, clock::time_point when) noexcept;
  void timer_clear(engine_request *q) noexcept;
  void heap_up(std::size_t i) noexcept;
  void heap_down(std::size_t i) noexcept;
  void heap_swap(std::size_t a, std::size_t b) noexcept;
  int next_timeout_ms() const noexcept;

  ssl_engine &engine_;
  platform::poller poller_;
  // Handed to each client_request this thread makes. They can share it because the thread steps
  // one request at a time.
  buffer_ptr scratch_;
  // Shared with the lookup jobs under way, so a late answer still finds a valid mutex after this
  // object has gone.
  std::shared_ptr<lookup_inbox> inbox_;
  std::thread thread_;

  // The inbox: requests to look at, and the stop flag (under m_).
  std::mutex m_;
  // A list linked through the requests themselves, so that posting needs no memory and cannot
  // fail.
  engine_request *work_head_ = nullptr;
  engine_request *work_tail_ = nullptr;
  bool stopping_ = false;

  // The thread's own.
  std::vector<engine_request *> slots_;
  // Runs parallel to slots_. An entry outlives the request in its slot and goes up by one when the
  // slot is freed, which is what makes old tokens stale.
  std::vector<std::uint32_t> slot_generations_;
  std::vector<std::uint32_t> free_slots_;
  std::vector<engine_request *> heap_;
  std::unordered_map<std::string, in_lookup> lookups_;
};

io_thread::io_thread(ssl_engine &e)
    : engine_(e),
      scratch_(new_unfilled_buffer(client_rx_capacity)),
      inbox_(std::make_shared<lookup_inbox>()) {
  // The inbox points into this object, so discard has to clear the pointer before the object goes.
  inbox_->poller = &poller_;
  // Most requests of a thread fit without the tables growing while it runs.
  slots_.reserve(1024);
  slot_generations_.reserve(1024);
  heap_.reserve(1024);
}

// A request already in the inbox is not linked twice. One message is enough for several reasons,
// because take_work reads the request's state afresh when it takes it off: a cancel that follows
// an unread admission is seen along with it.
void io_thread::post(engine_request *q) noexcept {
  {
    std::lock_guard lock(m_);
    if (q->in_work) return;
    q->in_work = true;
    q->work_prev = work_tail_;
    q->work_next = nullptr;
    if (work_tail_ != nullptr) {
      work_tail_->work_next = q;
    } else {
      work_head_ = q;
    }
    work_tail_ = q;
  }
  poller_.wake();
}

// The caller must hold the engine's lock, as those who post do. Otherwise a message could be
// linked again right after this and point to a request about to be freed.
void io_thread::unpost(engine_request *q) noexcept {
  std::lock_guard lock(m_);
  if (!q->in_work) return;
  (q->work_prev != nullptr ? q->work_prev->work_next : work_head_) = q->work_next;
  (q->work_next != nullptr ? q->work_next->work_prev : work_tail_) = q->work_prev;
  q->work_prev = q->work_next = nullptr;
  q->in_work = false;
}

// The flag is set before the wake, so the thread sees it when its wait returns. The wake is needed
// because a thread without timers waits with no time limit.
void io_thread::request_stop() noexcept {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  // A thread whose poller could not be made never started.
  if (poller_.valid()) poller_.wake();
}

void io_thread::join() noexcept {
  if (thread_.joinable()) thread_.join();
}

// Gives q a slot and copies the slot's generation into it, so that token_of works from here on.
// False when memory or slot numbers run out; q then keeps seen == false, and complete leaves the
// slot tables alone.
bool io_thread::take_slot(engine_request *q) noexcept {
  try {
    if (free_slots_.empty()) {
      if (slots_.size() >= 0xFFFFFFFFu) return false;
      slots_.push_back(nullptr);
      slot_generations_.push_back(0);
      free_slots_.push_back(static_cast<std::uint32_t>(slots_.size() - 1));
    }
    // Room for the timer heap first, so that timer_set never fails.
    if (heap_.size() == heap_.capacity()) heap_.reserve(heap_.size() * 2 + 16);
  } catch (const std::bad_alloc &) {
    return false;
  }
  const std::uint32_t s = free_slots_.back();
  free_slots_.pop_back();
  slots_[s] = q;
  q->slot = s;
  q->generation = slot_generations_[s];
  return true;
}

void io_thread::free_slot(engine_request *q) noexcept {
  slots_[q->slot] = nullptr;
  // From here tokens of the ended request no longer match, even if a new request takes the slot
  // within the same batch of events.
  ++slot_generations_[q->slot];
  // free_slots_ never outgrows slots_, whose room it reserved.
  try {
    free_slots_.push_back(q->slot);
  } catch (const std::bad_alloc &) {
    // The slot stays unused.
  }
}

// Null for a slot that is empty, unknown or taken by a later request. With slot 5 now at
// generation 4, a token made at generation 3 finds nothing.
engine_request *io_thread::by_token(std::uint64_t token) const noexcept {
  const auto s = static_cast<std::uint32_t>(token);
  if (s >= slots_.size()) return nullptr;
  engine_request *q = slots_[s];
  return q != nullptr && q->generation == static_cast<std::uint32_t>(token >> 32) ? q : nullptr;
}

// ---- Timers ------------------------------------------------------------------

void io_thread::heap_swap(std::size_t a, std::size_t b) noexcept {
  std::swap(heap_[a], heap_[b]);
  // Each request records its place in the heap, so that timer_clear and timer_set can reach it
  // without a search. A move in the heap must go through here to keep that true.
  heap_[a]->heap_index = a;
  heap_[b]->heap_index = b;
}

void io_thread::heap_up(std::size_t i) noexcept {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (heap_[parent]->expiry <= heap_[i]->expiry) break;
    heap_swap(i, parent);
    i = parent;
  }
}

void io_thread::heap_down(std::size_t i) noexcept {
  for (;;) {
    const std::size_t l = 2 * i + 1;
    const std::size_t r = l + 1;
    std::size_t least = i;
    if (l < heap_.size() && heap_[l]->expiry < heap_[least]->expiry) least = l;
    if (r < heap_.size() && heap_[r]->expiry < heap_[least]->expiry) least = r;
    if (least == i) return;
    heap_swap(i, least);
    i = least;
  }
}

// Sets or moves the request's single timer. A new expiry that is earlier can only have to rise
// towards the root, a later or equal one only to sink, so one direction is enough.
void io_thread::timer_set(engine_request *q, clock::time_point when) noexcept {
  if (q->heap_index == engine_request::npos) {
    q->expiry = when;
    q->heap_index = heap_.size();
    heap_.push_back(q);  // room reserved by take_slot
    heap_up(q->heap_index);
    return;
  }
  const bool earlier = when < q->expiry;
  q->expiry = when;
  if (earlier) {
    heap_up(q->heap_index);
  } else {
    heap_down(q->heap_index);
  }
}

// Does nothing for a request without a timer, so callers need not check. The last element takes
// the freed place.
void io_thread::timer_clear(engine_request *q) noexcept {
  const std::size_t i = q->heap_index;
  if (i == engine_request::npos) return;
  const std::size_t last = heap_.size() - 1;
  if (i != last) heap_swap(i, last);
  heap_.pop_back();
  q->heap_index = engine_request::npos;
  // The element moved here may come from another branch, so it can be earlier than its new parent
  // or later than its new children. Both directions are tried, and at most one of them moves it.
  if (i < heap_.size()) {
    heap_up(i);
    heap_down(i);
  }
}

// Rounded up to whole milliseconds: with 0.3 ms left the answer is 1. Rounding down would give 0
// and make the loop spin until the timer is due. No timer gives -1, a timer already due gives 0.
int io_thread::next_timeout_ms() const noexcept {
  if (heap_.empty()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(heap_[0]->expiry - clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// ---- The loop ----------------------------------------------------------------

void io_thread::run() noexcept {
  // Set for the life of the loop, so that a callback run on this thread is recognised by
  // on_own_thread.
  running_engine = &engine_;
  this_thread_reports.quiet = &engine_.quiet;
  constexpr int batch = 256;
  platform::ready_event events[batch];
  for (;;) {
    const int n = poller_.wait(events, batch, next_timeout_ms());
    {
      std::lock_guard lock(m_);
      // Checked before any work is taken, so whatever is still in the inbox or in slots is left
      // for discard.
      if (stopping_) break;
    }
    // Posts and answers come before the events. A request that ends here has freed its slot, so
    // its event from the same wait is ignored by by_token. A failed wait (negative n) skips the
    // event loop but not this work.
    take_work();
    take_answers();
    for (int i = 0; i < n; ++i) {
      if (engine_request *q = by_token(events[i].token)) ready(q);
    }
    // Time-outs, once the events of this wait have had their turn.
    const clock::time_point now = clock::now();
    while (!heap_.empty() && heap_[0]->expiry <= now) {
      engine_request *q = heap_[0];
      // Cleared first because expired may return without ending the request or setting a new
      // timer. Left at the top of the heap, it would keep this loop running for ever.
      timer_clear(q);
      expired(q);
    }
  }
  running_engine = nullptr;
  this_thread_reports.quiet = nullptr;
}

void io_thread::discard() noexcept {
  {
    std::lock_guard lock(inbox_->m);
    // Done under the inbox's lock, so a lookup worker is either finished with the poller or will
    // find null and drop its answer.
    inbox_->poller = nullptr;
    inbox_->answers.clear();
  }
  engine_request *unseen;
  {
    std::lock_guard lock(m_);
    unseen = work_head_;
    work_head_ = work_tail_ = nullptr;
    for (engine_request *q = unseen; q != nullptr; q = q->work_next) q->in_work = false;
  }
  while (unseen != nullptr) {
    engine_request *next = unseen->work_next;
    // Requests with seen set also sit in slots_ and are freed in the loop below. Freeing them here
    // as well would free them twice. next is read first because the request may go.
    if (!unseen->seen) {
      if (unseen->machine != nullptr) unseen->machine->abort();
      delete unseen;
    }
    unseen = next;
  }
  for (engine_request *&q : slots_) {
    if (q == nullptr) continue;
    // Sockets that close here still call socket_closing, which uses the owner's poller, so the
    // engine must run this before it destroys the io_thread objects.
    if (q->machine != nullptr) q->machine->abort();
    delete q;
    q = nullptr;
  }
}

void io_thread::take_work() noexcept {
  // One at a time off the inbox, so that a request posted again while an
  // earlier one is looked at (cancelled, let in) stays linked there.
  for (;;) {
    engine_request *q;
    {
      std::lock_guard lock(m_);
      q = work_head_;
      if (q == nullptr) return;
      work_head_ = q->work_next;
      if (work_head_ != nullptr) {
        work_head_->work_prev = nullptr;
      } else {
        work_tail_ = nullptr;
      }
      q->work_prev = q->work_next = nullptr;
      q->in_work = false;
    }
    bool admitted;
    bool cancelled;
    {
      // Taken after the inbox lock was released, because submit and cancel post while they hold
      // the engine's lock and the opposite order could deadlock. The request cannot go away in
      // between: it ends on this thread.
      std::lock_guard lock(engine_.m_);
      admitted = q->where == engine_request::place::admitted;
      cancelled = q->cancelled;
    }
    look_at(q, admitted, cancelled);
  }
}

// May run several times for one request: when it is submitted, when it gets its place and when it
// is cancelled. seen and started make sure that the slot is taken once and the machine is started
// once.
void io_thread::look_at(engine_request *q, bool admitted, bool cancelled) noexcept {
  if (!q->seen) {
    if (!take_slot(q)) {
      QS_LOG_ERROR(submit_func, "Failed to allocate memory");
      complete(q, -1);
      return;
    }
    q->seen = true;
    // The deadline runs while the request waits for its place.
    if (q->has_deadline && !admitted) timer_set(q, q->deadline);
  }
  // Comes before begin, so a request cancelled before its first step never opens a connection.
  if (cancelled) {
    complete(q, -16);
    return;
  }
  if (admitted && !q->started) begin(q);
}

void io_thread::begin(engine_request *q) noexcept {
  q->started = true;
  // Drops the deadline timer that ran while the request was queued. The deadline itself goes on
  // inside the call_timer below, and the machine's waits set their own timers.
  timer_clear(q);
  client_request::params p;
  // The pointers lead into q, so its host, frame and key must stay unchanged while the machine
  // exists.
  p.host = q->host.c_str();
  p.port = q->port;
  p.cmd = q->cmd;
  p.body = q->frame.get() + header_size;
  p.body_len = q->body_len;
  p.tranlen = q->tranlen;
  p.frame_room = true;
  p.key = q->key != nullptr ? reinterpret_cast<const char *>(q->key.get()) : nullptr;
  p.use_tls = q->use_tls;
  p.mode = q->mode;
  const call_timer t =
      q->has_deadline ? call_timer(q->timeout_ms, q->deadline) : call_timer(q->timeout_ms);
  client_request::need n = client_request::need::done;
  {
    // The scope closes before complete or advance is called, since either may free q, whose report
    // and detail the scope was given. The other steps keep to the same order.
    stepping in(*q);
    q->machine.reset(new (std::nothrow) client_request(engine_.client(), q->snap, p, t,
                                                       q->submitted, scratch_.get(), false));
    if (q->machine == nullptr) {
      QS_LOG_ERROR(submit_func, "Failed to allocate memory");
    } else {
      // Registered before start, so that the first socket too is taken out of the poller when it
      // closes.
      q->machine->on_socket_close(socket_closing, q);
      n = q->machine->start();
    }
  }
  if (q->machine == nullptr) {
    complete(q, -1);
    return;
  }
  advance(q, n);
}

void io_thread::socket_closing(void *arg, platform::socket_t s) noexcept {
  // Out of the poller before it closes, so that a new socket of the same
  // number is added afresh.
  auto *q = static_cast<engine_request *>(arg);
  if (q->watched != s) return;
  q->owner->poller_.forget(s);
  q->watched = platform::invalid_socket;
}

// Makes the poller watch s for the given interest, with no call when nothing has changed. On
// false, advance reads the platform's last error, so nothing that could overwrite it may come in
// between.
bool io_thread::watch(engine_request *q, platform::socket_t s, unsigned interest) noexcept {
  if (q->watched != s) {
    // A socket the machine opened since the last step (the one before it
    // was closed and forgotten).
    if (poller_.add(s, interest, token_of(q)) != 0) return false;
    q->watched = s;
    q->interest = interest;
    return true;
  }
  if (q->interest == interest) return true;
  if (poller_.change(s, interest, token_of(q)) != 0) return false;
  q->interest = interest;
  return true;
}

// Steps the request until it has to wait or is done. On return q may already have been freed or
// handed to the caller, so callers must not touch it afterwards.
void io_thread::advance(engine_request *q, client_request::need n) noexcept {
  for (;;) {
    switch (n) {
      case client_request::need::done:
        complete(q, 0);
        return;
      case client_request::need::lookup:
        n = begin_lookup(q);
        if (n == client_request::need::lookup) return;
        continue;
      case client_request::need::socket:
        break;
    }
    const ssl_tcp_client &c = q->machine->connection();
    wait_outcome o;
    if (c.wait_ms() < 0) {
      // As the platform's wait refuses a negative time-out.
      o.w = -1;
      o.error = platform::error_invalid_argument();
    } else if (!watch(q, c.sock(),
                      c.want() == platform::direction::read ? platform::ready_read
                                                            : platform::ready_write)) {
      o.w = -1;
      o.error = platform::last_error();
    } else {
      timer_set(q, c.wait_end());
      return;
    }
    stepping in(*q);
    n = q->machine->resume(o);
  }
}

void io_thread::ready(engine_request *q) noexcept {
  // An event that comes while the request has no machine or waits for a name does not answer what
  // it is waiting for, so it must not resume the machine.
  if (q->machine == nullptr || q->looking_up) return;
  timer_clear(q);
  wait_outcome o;
  o.w = 1;
  o.ready = true;
  client_request::need n;
  {
    stepping in(*q);
    n = q->machine->resume(o);
  }
  advance(q, n);
}

void io_thread::expired(engine_request *q) noexcept {
  // leave_queue settles the race with admission under the engine's lock. When it returns false,
  // the request was admitted or cancelled in the meantime, and a message in this thread's inbox
  // will carry it on, so nothing is lost by returning.
  if (q->machine == nullptr) {
    // Its deadline passed while it waited for its place.
    if (!engine_.leave_queue(q)) return;  // let in meanwhile: it starts next
    {
      stepping in(*q);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - q->submitted)
              .count();
      QS_LOG_VERDICT(submit_func, "deadline passed during %s after %lld ms", "queue wait",
                     static_cast<long long>(ms));
      set_detail_error(detail_select, 0, platform::error_timed_out());
    }
    complete(q, -13);
    return;
  }
  client_request::need n;
  // The request leaves the shared lookup alone; others waiting for the same name go on. With a
  // deadline, the timer ran to that deadline, so this counts as timed out. Without one it was the
  // request's own time-out, reported as no answer.
  if (q->looking_up) {
    end_lookup(q);
    std::vector<platform::address> none;
    const lookup_result r =
        q->has_deadline ? lookup_result{lookup_status::timed_out, 0}
                        : lookup_result{lookup_status::no_answer, platform::resolve_error_again()};
    stepping in(*q);
    n = q->machine->lookup_done(r, none);
  } else {
    // Neither ready nor w is set, so the machine sees a wait that ran out. It may end the request
    // or ask for something else, and advance handles both.
    wait_outcome o;
    o.error = platform::error_timed_out();
    stepping in(*q);
    n = q->machine->resume(o);
  }
  advance(q, n);
}

// ---- Name lookups ------------------------------------------------------------

namespace {
struct lookup_job {
  std::shared_ptr<lookup_inbox> inbox;
  std::string key;
};
}  // namespace

void io_thread::lookup_answered(void *arg, int error,
                                std::vector<platform::address> &found) noexcept {
  // Declared before the lock so that it is destroyed after it: the job may hold the last reference
  // to the inbox, and with it the mutex being unlocked.
  std::unique_ptr<lookup_job> job(static_cast<lookup_job *>(arg));
  lookup_inbox &in = *job->inbox;
  std::lock_guard lock(in.m);
  if (in.poller == nullptr) return;
  try {
    in.answers.push_back(lookup_inbox::answer{std::move(job->key), error, std::move(found)});
  } catch (const std::bad_alloc &) {
    // Lost: its requests end when their wait for it runs out.
    return;
  }
  in.poller->wake();
}

// Joins the lookup already running for the same host and port, or starts one. Returns need::lookup
// while q waits; otherwise the machine has been told the outcome, and its next need is returned
// for advance to follow.
client_request::need io_thread::begin_lookup(engine_request *q) noexcept {
  const call_timer &t = q->machine->timer();
  std::vector<platform::address> none;
  if (t.deadline_passed()) {
    stepping in(*q);
    return q->machine->lookup_done(lookup_result{lookup_status::timed_out, 0}, none);
  }
  bool first = false;
  std::string key;
  try {
    key = q->host + '|' + std::to_string(q->port & 0xFFFFu);
    in_lookup &l = lookups_[key];
    // An empty list means that no lookup with waiters is running for this key, so q has to start
    // one.
    first = l.waiting.empty();
    l.waiting.push_back(q);
  } catch (const std::bad_alloc &) {
    stepping in(*q);
    return q->machine->lookup_done(
        lookup_result{lookup_status::failed, platform::resolve_error_memory()}, none);
  }
  q->looking_up = true;
  // Each request keeps its own time limit although the lookup is shared. With no deadline and a
  // time-out of 5000 ms, q gives up after five seconds while later requests may still wait; a
  // negative time-out counts as 0.
  timer_set(q, t.has_deadline()
                   ? t.deadline()
                   : clock::now() + std::chrono::milliseconds(std::max(0, t.timeout_ms())));
  if (!first) return client_request::need::lookup;  // one lookup serves every request for the name

  // Stands as the outcome if the job cannot be allocated.
  lookup_result started{lookup_status::failed, platform::resolve_error_memory()};
  auto *job = new (std::nothrow) lookup_job{inbox_, key};
  if (job != nullptr) {
    started =
        start_lookup(q->host.c_str(), static_cast<std::uint16_t>(q->port), lookup_answered, job);
    // Once started, the job belongs to lookup_answered, which frees it. It is freed here only when
    // the start failed.
    if (started.status != lookup_status::ok) delete job;
  }
  if (started.status == lookup_status::ok) return client_request::need::lookup;
  // Not even started: q is the only one waiting for it.
  end_lookup(q);
  timer_clear(q);
  stepping in(*q);
  return q->machine->lookup_done(started, none);
}

// Takes q off the list of its lookup and removes the entry with its last waiter. The lookup itself
// is not stopped; take_answers drops its answer if nobody waits for that name by then.
void io_thread::end_lookup(engine_request *q) noexcept {
  q->looking_up = false;
  const std::string key = q->host + '|' + std::to_string(q->port & 0xFFFFu);
  const auto it = lookups_.find(key);
  if (it == lookups_.end()) return;
  std::erase(it->second.waiting, q);
  if (it->second.waiting.empty()) lookups_.erase(it);
}

void io_thread::take_answers() noexcept {
  std::vector<lookup_inbox::answer> answers;
  {
    std::lock_guard lock(inbox_->m);
    // Swapped out under the lock and handled without it, so lookup workers are not held up while
    // requests step.
    answers.swap(inbox_->answers);
  }
  for (lookup_inbox::answer &a : answers) {
    const auto it = lookups_.find(a.key);
    // Answers are matched by name, not by lookup. If all waiters gave up and a new request then
    // asked for the same name, the older lookup's answer serves it, and the second answer finds no
    // entry unless someone asks again.
    if (it == lookups_.end()) continue;  // everyone gave up waiting
    std::vector<engine_request *> waiting;
    waiting.swap(it->second.waiting);
    // The entry goes before any request steps: advance may begin another lookup, which changes
    // lookups_ and may invalidate the iterator.
    lookups_.erase(it);
    const lookup_result r = a.error != 0 || a.found.empty()
                                ? lookup_result{lookup_status::failed, a.error}
                                : lookup_result{lookup_status::ok, 0};
    for (engine_request *q : waiting) {
      q->looking_up = false;
      timer_clear(q);
      client_request::need n;
      {
        // Each request gets a copy of its own, because lookup_done receives a list it may change.
        // If the copy fails, that one request is told that memory ran out, and the others still
        // get their addresses.
        std::vector<platform::address> found;
        try {
          found = a.found;
        } catch (const std::bad_alloc &) {
        }
        stepping in(*q);
        n = found.empty() && r.status == lookup_status::ok
                ? q->machine->lookup_done(
                      lookup_result{lookup_status::failed, platform::resolve_error_memory()}, found)
                : q->machine->lookup_done(r, found);
      }
      advance(q, n);
    }
  }
}

// ---- The end of a request ------------------------------------------------------

void io_thread::complete(engine_request *q, int forced) noexcept {
  timer_clear(q);
  if (q->looking_up) end_lookup(q);
  ssl_engine_result &res = q->result;
  res.id = q->id;
  res.user = q->user;
  int r = forced;
  if (q->machine != nullptr) {
    if (forced == -16) q->machine->abort();
    if (forced == 0) {
      r = q->machine->result();
      if (r == 0) {
        buffer_ptr body;
        std::uint32_t cmd = 0;
        stepping in(*q);
        r = q->machine->take_reply(body, &res.len, &res.tranlen, &cmd);
        if (r == 0) {
          res.cmd = cmd;
          // The reply's memory passes to the result and from there to whoever receives it. The
          // engine frees it itself only when the request turns out cancelled or the engine is
          // being destroyed.
          res.body = body.release();
        }
      }
    }
    const ssl_client_info &info = q->machine->info();
    // This thread's latest request on the handle: its callback can read the
    // cipher, the peer and the verification with ssl_client_get_last_info.
    engine_.client().set_last_info(info);
    res.tls_version = info.tls_version;
    res.resumed = info.resumed;
    // A request that never completed a TLS version, such as a plain TCP one, counts as neither
    // kind of handshake.
    if (info.tls_version != 0) {
      (info.resumed != 0 ? engine_.resumed_handshakes : engine_.full_handshakes)
          .fetch_add(1, std::memory_order_relaxed);
    }
  }
  res.result = r;
  // A cancelled request reports no error details and writes no summary line.
  if (r != 0 && r != -16) {
    res.detail_code = q->detail.code;
    res.ssl_error = q->detail.ssl_error;
    res.sys_error = q->detail.sys_error;
    if (q->detail.code == detail_socket_create) {
      report_scope in(q->report);
      QS_LOG_ERROR(submit_func, "request %llu: no socket for %s:%u, errid:%d",
                   static_cast<unsigned long long>(q->id), q->host.c_str(), q->port,
                   q->detail.sys_error);
    }
    write_summary(submit_func, __LINE__, q->host.c_str(), q->port, send_result_text(r), q->report);
  }
  // take_reply may have filled in some of these before it failed, so a failed result shows no
  // length or command.
  if (r != 0) {
    res.cmd = 0;
    res.tranlen = 0;
    res.len = 0;
  }
  // The connection goes (its socket out of the poller first).
  q->machine.reset();
  q->watched = platform::invalid_socket;
  // Not seen means that take_slot failed, so there is no slot to give back.
  if (q->seen) free_slot(q);
  engine_.finish(q);
}

// ---- The engine ----------------------------------------------------------------

ssl_engine::ssl_engine(ssl_client &client, int threads)
    : client_(client),
      max_in_flight_(std::min(default_max_in_flight, descriptor_cap())),
      max_queued_(default_max_queued) {
  // Leaves ok_ false, as the other early returns do. The number of threads must be at least 1,
  // because submit picks an owner by a remainder of threads_.size().
  if (!results_signal_.valid()) return;
  for (int i = 0; i < threads; ++i) {
    threads_.push_back(std::make_unique<io_thread>(*this));
    // No thread has been started at this point, so there is nothing to stop.
    if (!threads_.back()->ok()) return;
  }
  try {
    for (auto &t : threads_) t->start();
  } catch (const std::system_error &) {
    for (auto &t : threads_) t->stop();
    return;
  }
  ok_ = true;
}

// Must not run on one of the engine's own threads, for instance from a callback, because a thread
// cannot join itself.
ssl_engine::~ssl_engine() {
  {
    std::lock_guard lock(m_);
    closing_ = true;
  }
  {
    std::lock_guard lock(rm_);
    // Requests that end from here on are freed by deliver without a callback or a stored result,
    // so the callback's user data is not handed out to new calls.
    discarding_ = true;
  }
  // Three passes, not one per thread: all threads are told first so that they end side by side,
  // and all are joined before any request is freed, because a running thread may still admit a
  // request that belongs to another.
  for (auto &t : threads_) t->request_stop();
  for (auto &t : threads_) t->join();
  for (auto &t : threads_) t->discard();
  threads_.clear();
  engine_request *q = results_head_;
  while (q != nullptr) {
    engine_request *next = q->next;
    // Nobody polled this result, so its body still belongs to the engine.
    delete[] q->result.body;
    delete q;
    q = next;
  }
  results_head_ = results_tail_ = nullptr;
}

// How many requests may hold a socket with the descriptors free right now. A limit of 1024 with 24
// open gives 1024 - 24 - 64 = 936. Never below 1, so that requests can still move; a negative
// limit means no cap, and a failed count of open descriptors is taken as 0. Read at construction
// and in set_limits, not as descriptors come and go.
int ssl_engine::descriptor_cap() noexcept {
  const long long limit = platform::descriptor_limit();
  if (limit < 0) return INT_MAX;
  const long long open = std::max(0LL, platform::open_descriptors());
  const long long cap = limit - open - spare_descriptors;
  if (cap < 1) return 1;
  return cap > INT_MAX ? INT_MAX : static_cast<int>(cap);
}

bool ssl_engine::on_own_thread() const noexcept {
  return running_engine == this;
}

// Zero picks the default for the in-flight and queue limits and means no limit per peer. A lower
// limit ends nothing: with 40 in flight and a new limit of 10, the next request gets in after 31
// have ended.
int ssl_engine::set_limits(int max_in_flight, int max_per_peer, int max_queued) noexcept {
  if (max_in_flight < 0 || max_per_peer < 0 || max_queued < 0) {
    QS_LOG_ERROR("ssl_engine_set_limits", "ssl_engine_set_limits parameter error");
    return -1;
  }
  const int cap = descriptor_cap();
  const int in_flight = std::min(max_in_flight == 0 ? default_max_in_flight : max_in_flight, cap);
  std::lock_guard lock(m_);
  max_in_flight_ = in_flight;
  max_per_peer_ = max_per_peer;
  per_peer_limit_.store(max_per_peer > 0, std::memory_order_relaxed);
  max_queued_ = max_queued == 0 ? default_max_queued : max_queued;
  // Raised limits may have made room, so waiting requests are let in now and not at the next end
  // of a request. Those submitted without a per-peer limit have no peer and stay uncounted under a
  // new one.
  for (auto &entry : peers_) admit_peer_locked(*entry.second);
  admit_locked();
  return 0;
}

// Peers are held by pointer, so the one a request refers to stays where it is when the table
// grows.
engine_peer *ssl_engine::peer_of_locked(const std::string &key) {
  std::unique_ptr<engine_peer> &p = peers_[key];
  if (p == nullptr) {
    p = std::make_unique<engine_peer>();
    p->key = key;
  }
  return p.get();
}

// Everything is copied, so the caller's buffers are free again on return. Copies are made before
// the lock is taken, to keep other submitters and the I/O threads from waiting for them. On
// success the result comes by callback or poll; on -1 there is no result.
int ssl_engine::submit(const ssl_engine_request &r, unsigned long long *id) noexcept {
  if (r.host == nullptr || r.host[0] == '\0' || r.port == 0 || r.req == nullptr ||
      r.req->buf == nullptr || r.req->len <= 0 || r.deadline_ms < 0) {
    QS_LOG_ERROR(submit_func, "ssl_engine_submit parameter error");
    return -1;
  }
  std::unique_ptr<engine_request> q;
  std::string key;
  try {
    q = std::make_unique<engine_request>();
    q->submitted = clock::now();
    q->user = r.user;
    q->host = r.host;
    q->port = r.port;
    q->cmd = r.req->cmd;
    q->tranlen = r.req->tranlen;
    q->body_len = r.req->len;
    q->frame = new_unfilled_buffer(static_cast<std::int64_t>(r.req->len) + frame_overhead);
    if (q->frame == nullptr) throw std::bad_alloc();
    // The body is placed header_size bytes into the buffer, leaving the room in front of it free.
    // begin passes the same address on.
    std::memcpy(q->frame.get() + header_size, r.req->buf, static_cast<std::size_t>(r.req->len));
    if (r.key != nullptr) {
      const std::size_t n = std::strlen(r.key);
      q->key = new_unfilled_buffer(static_cast<std::int64_t>(n) + 1);
      if (q->key == nullptr) throw std::bad_alloc();
      std::memcpy(q->key.get(), r.key, n + 1);
    }
    q->use_tls = r.use_tls;
    q->mode = r.mode;
    q->timeout_ms = r.timeout_ms;
    // Fixed at submission: settings changed while the request waits in a queue do not affect it.
    q->snap = client_.snapshot();
    // The request's own deadline wins over the handle's, and with neither there is none. It counts
    // from submission: of 3000 ms with 2000 ms spent queued, 1000 ms are left for the exchange.
    const int deadline_ms = r.deadline_ms > 0 ? r.deadline_ms : q->snap->settings.deadline_ms;
    if (deadline_ms > 0) {
      q->has_deadline = true;
      q->deadline = q->submitted + std::chrono::milliseconds(deadline_ms);
    }
    // Requests are counted per peer only under a per-peer limit.
    if (per_peer_limit_.load(std::memory_order_relaxed)) key = peer_key(r.host, r.port);
  } catch (const std::bad_alloc &) {
    QS_LOG_ERROR(submit_func, "Failed to allocate memory");
    return -1;
  }

  std::unique_lock lock(m_);
  if (closing_) {
    QS_LOG_ERROR(submit_func, "ssl_engine_submit failed: the engine is being freed");
    return -1;
  }
  try {
    if (max_per_peer_ > 0) {
      if (key.empty()) key = peer_key(r.host, r.port);  // the limit came meanwhile
      q->peer = peer_of_locked(key);
    }
    q->id = ++next_id_;
    live_.emplace(q->id, q.get());
  } catch (const std::bad_alloc &) {
    QS_LOG_ERROR(submit_func, "Failed to allocate memory");
    return -1;
  }
  engine_peer *p = q->peer;
  // A full peer is looked at first, so that its requests wait in its own queue and do not hold
  // back requests to other peers.
  const bool peer_full = p != nullptr && p->in_flight >= max_per_peer_;
  const bool full = peer_full || in_flight_ >= max_in_flight_;
  if (full && queued_ >= max_queued_) {
    live_.erase(q->id);
    // The peer may have been made just above for this request, and one with nothing in flight or
    // waiting is not kept.
    if (p != nullptr && p->in_flight == 0 && p->head == nullptr) peers_.erase(key);
    lock.unlock();
    QS_LOG_ERROR(submit_func, "ssl_engine_submit failed: %d requests are queued already",
                 max_queued_);
    return -1;
  }
  // Nothing below can fail, so ownership passes from the unique_ptr to the engine's lists and the
  // owning thread.
  engine_request *raw = q.release();
  if (peer_full) {
    raw->where = engine_request::place::peer_queue;
    raw->prev = p->tail;
    if (p->tail != nullptr) {
      p->tail->next = raw;
    } else {
      p->head = raw;
    }
    p->tail = raw;
    ++queued_;
  } else {
    if (p != nullptr) {
      // The place at the peer is taken even if the request must still wait for one in flight, and
      // it is held until finish. Otherwise later requests to this peer could pass the per-peer
      // limit.
      ++p->in_flight;
      raw->holds_peer = true;
    }
    if (in_flight_ >= max_in_flight_) {
      raw->where = engine_request::place::queue;
      raw->prev = tail_;
      if (tail_ != nullptr) {
        tail_->next = raw;
      } else {
        head_ = raw;
      }
      tail_ = raw;
      ++queued_;
    } else {
      raw->where = engine_request::place::admitted;
      ++in_flight_;
    }
  }
  // Threads take turns, whatever their load, and a request stays with its thread to the end.
  raw->owner = threads_[next_thread_].get();
  next_thread_ = (next_thread_ + 1) % threads_.size();
  // Set before the request is posted and while the lock is held. finish needs that lock, so a
  // callback that runs before submit returns still finds the id stored and the request counted.
  if (id != nullptr) *id = raw->id;
  stats_.submitted.fetch_add(1, std::memory_order_relaxed);
  client_.stats().requests.fetch_add(1, std::memory_order_relaxed);
  // Posted even when it is only queued, so that its thread starts the deadline timer for the wait.
  raw->owner->post(raw);
  return 0;
}

// Unlinks q from whichever queue it is in and does nothing when it is in none, so callers need not
// check first. It leaves the place as removed; callers that admit or move q set the new one.
void ssl_engine::unqueue_locked(engine_request *q) noexcept {
  engine_request **head = &head_;
  engine_request **tail = &tail_;
  if (q->where == engine_request::place::peer_queue) {
    head = &q->peer->head;
    tail = &q->peer->tail;
  } else if (q->where != engine_request::place::queue) {
    return;
  }
  (q->prev != nullptr ? q->prev->next : *head) = q->next;
  (q->next != nullptr ? q->next->prev : *tail) = q->prev;
  q->prev = q->next = nullptr;
  q->where = engine_request::place::removed;
  --queued_;
}

// Lets in the oldest waiting requests while there is room. These already hold their peer's place,
// so only the total is checked.
void ssl_engine::admit_locked() noexcept {
  while (head_ != nullptr && in_flight_ < max_in_flight_) {
    engine_request *q = head_;
    unqueue_locked(q);
    q->where = engine_request::place::admitted;
    ++in_flight_;
    q->owner->post(q);
  }
}

// Moves requests out of the peer's queue as its limit allows, straight into flight or to the end
// of the engine's queue. With a peer limit of 2 and one in flight, one moves and the rest stay.
void ssl_engine::admit_peer_locked(engine_peer &p) noexcept {
  while (p.head != nullptr && (max_per_peer_ == 0 || p.in_flight < max_per_peer_)) {
    engine_request *q = p.head;
    unqueue_locked(q);
    ++p.in_flight;
    q->holds_peer = true;
    if (in_flight_ < max_in_flight_) {
      q->where = engine_request::place::admitted;
      ++in_flight_;
      q->owner->post(q);
    } else {
      // Its peer's place is kept while it waits for one in flight.
      q->where = engine_request::place::queue;
      q->prev = tail_;
      q->next = nullptr;
      if (tail_ != nullptr) {
        tail_->next = q;
      } else {
        head_ = q;
      }
      tail_ = q;
      ++queued_;
    }
  }
}

// For a request taken out of its queue before it started. One that holds a place at the peer keeps
// it until finish gives it back, so its pointer must stay; the held place also keeps the peer from
// being erased.
void ssl_engine::leave_peer_locked(engine_request *q) noexcept {
  engine_peer *p = q->peer;
  if (p == nullptr || q->holds_peer) return;
  // Its end comes later on its own thread, when the peer may be gone.
  q->peer = nullptr;
  if (p->in_flight == 0 && p->head == nullptr) peers_.erase(p->key);
}

bool ssl_engine::leave_queue(engine_request *q) noexcept {
  std::lock_guard lock(m_);
  if (q->where != engine_request::place::queue && q->where != engine_request::place::peer_queue) {
    return false;
  }
  unqueue_locked(q);
  leave_peer_locked(q);
  return true;
}

// Returns 0 when the request's result will be -16, also for a repeated cancel, and -1 when the id
// is unknown or the request has already ended. A running request is not stopped here: the post
// makes its own thread abort it.
int ssl_engine::cancel(unsigned long long id) noexcept {
  std::lock_guard lock(m_);
  const auto it = live_.find(id);
  if (it == live_.end()) return -1;
  engine_request *q = it->second;
  if (q->cancelled) return 0;
  q->cancelled = true;
  // A waiting request never starts: out of its queue now.
  unqueue_locked(q);
  leave_peer_locked(q);
  q->owner->post(q);
  return 0;
}

void ssl_engine::finish(engine_request *q) noexcept {
  {
    std::lock_guard lock(m_);
    // Under the lock this draws the line for cancel: one that came earlier is honoured below, and
    // one that comes later finds no id and returns -1.
    live_.erase(q->id);
    // No message for it is posted from now on: none may wait for it.
    q->owner->unpost(q);
    if (q->cancelled && q->result.result != -16) {
      // Cancelled while it ended: the cancel holds.
      delete[] q->result.body;
      q->result = ssl_engine_result{};
      q->result.id = q->id;
      q->result.user = q->user;
      q->result.result = -16;
    }
    // Usually a no-op, but a request that got no slot can end while it is still queued.
    unqueue_locked(q);
    engine_peer *p = q->peer;
    if (q->where == engine_request::place::admitted) --in_flight_;
    q->where = engine_request::place::removed;
    if (q->holds_peer) {
      --p->in_flight;
      q->holds_peer = false;
    }
    // The engine's queue goes first, as its requests have waited with their peer's place already
    // taken. Then the place freed at this peer is offered to its own queue, whose requests join
    // the end of the engine's queue if nothing is free in flight.
    admit_locked();
    if (p != nullptr) {
      admit_peer_locked(*p);
      if (p->in_flight == 0 && p->head == nullptr) peers_.erase(p->key);
      q->peer = nullptr;
    }
  }
  // Counts from submission, so time spent in a queue is included.
  q->result.elapsed_us = elapsed_us(q->submitted);
  deliver(q);
}

void ssl_engine::deliver(engine_request *q) noexcept {
  // What the result no longer needs goes now: a result waiting to be
  // polled keeps only itself.
  q->machine.reset();
  q->frame.reset();
  q->key.reset();
  q->snap.reset();
  const int r = q->result.result;
  std::atomic<unsigned long long> &counter = r == 0     ? stats_.completed
                                             : r == -16 ? stats_.cancelled
                                                        : stats_.failed;
  std::unique_lock lock(rm_);
  // Counted as it becomes the caller's: a result counted can be taken, and
  // one taken has been counted.
  counter.fetch_add(1, std::memory_order_relaxed);
  if (discarding_) {
    lock.unlock();
    delete[] q->result.body;
    delete q;
    return;
  }
  // The callback runs on this I/O thread without the lock, so it may call poll or submit, but the
  // thread's other requests stand still until it returns. The result struct is valid during the
  // call; the body is the callback's to keep and is not freed here.
  if (cb_ != nullptr) {
    auto *cb = cb_;
    void *user = cb_user_;
    ++callbacks_running_;
    lock.unlock();
    cb(&q->result, user);
    delete q;
    lock.lock();
    if (--callbacks_running_ == 0) callbacks_done_.notify_all();
    return;
  }
  q->prev = results_tail_;
  q->next = nullptr;
  if (results_tail_ != nullptr) {
    results_tail_->next = q;
  } else {
    results_head_ = q;
    // Set when the list goes from empty to not empty, and cleared by poll when it empties the
    // list. Both happen under rm_, so the signal matches the list.
    results_signal_.set();
  }
  results_tail_ = q;
  results_cv_.notify_one();
}

// Copies out up to max results, oldest first, and returns how many. A negative time-out waits
// until there is one, 0 does not wait. With five stored and max 3, the first three are returned
// and the signal stays set for the other two. The bodies now belong to the caller.
int ssl_engine::poll(ssl_engine_result *out, int max, int timeout_ms) noexcept {
  engine_request *taken = nullptr;
  int n = 0;
  {
    std::unique_lock lock(rm_);
    const auto some = [&] { return results_head_ != nullptr; };
    if (timeout_ms < 0) {
      results_cv_.wait(lock, some);
    } else if (timeout_ms > 0) {
      results_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), some);
    }
    taken = results_head_;
    engine_request *last = nullptr;
    while (results_head_ != nullptr && n < max) {
      out[n++] = results_head_->result;
      last = results_head_;
      results_head_ = results_head_->next;
    }
    // Cuts the taken part off the list, so that the loop below frees those records and not the
    // ones still waiting.
    if (last != nullptr) last->next = nullptr;
    if (results_head_ == nullptr) {
      results_tail_ = nullptr;
      results_signal_.clear();
    } else {
      results_head_->prev = nullptr;
    }
    // With max 0 results may be waiting although none was taken, and they must not be freed.
    if (n == 0) taken = nullptr;
  }
  // Freed after the lock is released, so I/O threads delivering results do not wait for it.
  while (taken != nullptr) {
    engine_request *next = taken->next;
    delete taken;
    taken = next;
  }
  return n;
}

// Results already stored for poll stay there when a callback is set. After a return on a thread
// outside the engine, the replaced callback is no longer running, so its user data may go. The
// caller must not hold a lock that the callback needs, or the wait below would not end.
void ssl_engine::set_callback(void (*cb)(const ssl_engine_result *, void *), void *user) noexcept {
  std::unique_lock lock(rm_);
  cb_ = cb;
  cb_user_ = user;
  // The callback being replaced may be running: wait for it to end,
  // unless it is the caller.
  if (on_own_thread()) return;
  callbacks_done_.wait(lock, [&] { return callbacks_running_ == 0; });
}

// The counters are read one by one without a common lock, so they may be from slightly different
// moments while requests run. in_flight and queued are read together and agree with each other.
void ssl_engine::read_stats(ssl_engine_stats &out) const noexcept {
  out.submitted = stats_.submitted.load(std::memory_order_relaxed);
  out.completed = stats_.completed.load(std::memory_order_relaxed);
  out.failed = stats_.failed.load(std::memory_order_relaxed);
  out.cancelled = stats_.cancelled.load(std::memory_order_relaxed);
  out.full_handshakes = full_handshakes.load(std::memory_order_relaxed);
  out.resumed_handshakes = resumed_handshakes.load(std::memory_order_relaxed);
  std::lock_guard lock(m_);
  out.in_flight = static_cast<unsigned long long>(in_flight_);
  out.queued = static_cast<unsigned long long>(queued_);
}

}  // namespace quillsec
