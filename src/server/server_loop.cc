/*
 * Runs one thread that serves many connections through a poller without blocking on any of them.
 * accept_all gives each connection a slot; do_handshake, do_read and do_write move it through its
 * phases, dispatch hands a complete frame to the handler and send_reply writes the answer.
 * Connections, timers and buffers belong to the loop thread, while waiting_, queue_ and the stop
 * request are shared under m_ and followed by a wake of the poller. Closing a connection destroys
 * it, so code that continues after a call that may close looks it up again by id.
 */
#include "server/server_loop.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "crypto/wipe.h"
#include "log.h"
#include "protocol/ssl_tcp_parser.h"
#include "server/ssl_server.h"
#include "tls/openssl_error.h"
#include "tls/server_ctx.h"

namespace quillsec {
namespace {

constexpr const char *fn = "ssl_server";

constexpr int read_buf_size = 64 * 1024;
// Replies have the same limit as received bodies. plain_buf_ has this size too, which is enough
// for a request, as decrypting never makes a body longer.
constexpr int max_reply_body = static_cast<int>(max_body_length);
constexpr int frame_buf_size = max_reply_body + frame_overhead;
// The poller's events for the listener carry this id; connection ids are
// slot and generation, never this.
constexpr std::uint64_t listener_id = ~std::uint64_t{0} - 1;
constexpr int max_events = 256;
// Bounds on the work one event does, so that a busy listener or a client
// with many frames queued does not hold up the other connections.
constexpr int accepts_per_event = 64;
constexpr int frames_per_event = 16;
// When no descriptor is left, accepting waits this long before it tries
// again (the listener stays ready meanwhile and would keep the loop busy).
constexpr auto accept_pause = std::chrono::milliseconds(100);

// Slot 3 in generation 2 gives 0x0000000200000003; find takes the two halves apart again.
std::uint64_t make_id(std::uint32_t slot, std::uint32_t generation) noexcept {
  return (std::uint64_t{generation} << 32) | slot;
}

// "127.0.0.1:4242" or "[::1]:4242", for log lines.
struct endpoint_text {
  // The longest numeric address in server_connection::peer has 45 characters; with brackets,
  // colon, five port digits and the NUL that makes 54 bytes.
  char text[64];
  endpoint_text(const char *address, unsigned port) noexcept {
    const bool v6 = std::strchr(address, ':') != nullptr;
    std::snprintf(text, sizeof text, v6 ? "[%s]:%u" : "%s:%u", address, port);
  }
  explicit endpoint_text(const server_connection &c) noexcept : endpoint_text(c.peer, c.port) {}
};

// Rounds up: with 0.4 ms left the result is 1, not 0. Rounded down, the poller would return just
// before the deadline and the loop would spin until it had passed.
int ms_until(server_loop::clock::time_point from, server_loop::clock::time_point to) noexcept {
  if (to <= from) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(to - from).count();
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

}  // namespace

server_loop::server_loop(ssl_server &server, unsigned index) noexcept
    : server_(server), index_(index) {}

// The first stop request counts, so after an earlier one with a grace this 0 changes nothing and
// join waits that grace out.
server_loop::~server_loop() {
  request_stop(0);
  join();
}

// Makes everything the loop needs before the thread exists, so run never has to deal with a
// missing poller or buffer. On failure it returns false with no thread running, and the listener
// stays the caller's.
bool server_loop::start(platform::socket_t listener) noexcept {
  poller_.reset(new (std::nothrow) platform::poller);
  if (poller_ == nullptr || !poller_->valid()) return false;
  read_buf_.reset(new (std::nothrow) unsigned char[read_buf_size]);
  plain_buf_.reset(new (std::nothrow) unsigned char[max_reply_body]);
  // Zeroed, unlike the other buffers, because the handler gets to see this one before anything has
  // been written into it.
  reply_buf_.reset(new (std::nothrow) unsigned char[max_reply_body]());
  frame_buf_.reset(new (std::nothrow) unsigned char[frame_buf_size]);
  if (read_buf_ == nullptr || plain_buf_ == nullptr || reply_buf_ == nullptr ||
      frame_buf_ == nullptr) {
    return false;
  }
  if (poller_->add(listener, platform::ready_read, listener_id) != 0) return false;
  listener_ = listener;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // The poller must not go on watching a listener that no loop will serve.
    poller_->remove(listener);
    return false;
  }
  return true;
}

// May be called from any thread. It only records the request and wakes the poller; the loop thread
// acts on it in take_queue. A negative grace counts as 0.
void server_loop::request_stop(int grace_ms) noexcept {
  {
    std::lock_guard lock(m_);
    if (stop_requested_) return;
    stop_requested_ = true;
    stop_grace_ms_ = grace_ms < 0 ? 0 : grace_ms;
  }
  // A loop whose poller could not be made never started.
  if (poller_ != nullptr && poller_->valid()) poller_->wake();
}

void server_loop::join() noexcept {
  if (thread_.joinable()) thread_.join();
}

// True inside a handler, since dispatch calls handlers on the loop's own thread. Such a caller
// must not join the loop, which would wait for itself.
bool server_loop::on_loop_thread() const noexcept {
  return thread_id_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// ---- Deferred replies ---------------------------------------------------------

int server_loop::reply(std::uint64_t token, const ssl_msg &msg) noexcept {
  // The body is checked and copied before m_ is taken, so the lock is held only briefly and the
  // caller's bytes are free again on return. A return of 0 means queued, not sent: the connection
  // may still close before the loop gets to it.
  if (msg.buf == nullptr || msg.len < 1 || msg.len > max_reply_body) return -1;
  std::unique_ptr<unsigned char[]> body(
      new (std::nothrow) unsigned char[static_cast<std::size_t>(msg.len)]);
  if (body == nullptr) return -1;
  std::memcpy(body.get(), msg.buf, static_cast<std::size_t>(msg.len));
  const int forced = server_.settings().reply_mode;
  {
    std::lock_guard lock(m_);
    // Once run has ended, nobody would take the reply from the queue.
    if (closed_) return -1;
    const auto it = waiting_.find(token);
    if (it == waiting_.end()) return -1;
    // A forced mode wins; otherwise the reply follows the request, as send_reply decides again
    // later. Checking the encoded length here lets the caller learn of a reply that is too long,
    // instead of the loop closing the connection.
    const int mode = forced >= 0 ? forced : it->second.encrypted ? 1 : 0;
    if (ssl_tcp_parser::EncodedLength(msg.len, mode) > max_reply_body) return -1;
    try {
      queue_.push_back({token, it->second.conn_id, msg.cmd, msg.tranlen, std::move(body), msg.len});
    } catch (const std::bad_alloc &) {
      return -1;
    }
    // Erased only after push_back has worked, so a caller that got -1 for lack of memory can try
    // the same token again. From here on a second reply to it is refused.
    waiting_.erase(it);
  }
  poller_->wake();
  return 0;
}

// Sends the queued replies and takes up a stop request. The queue is swapped out first because m_
// must be free while replies are sent: do_read can reach dispatch, which locks it, and a handler
// that calls ssl_server_reply.
void server_loop::take_queue() noexcept {
  std::vector<queued_reply> items;
  bool stop_now = false;
  int grace = 0;
  {
    std::lock_guard lock(m_);
    items.swap(queue_);
    if (stop_requested_ && !stopping_) {
      stop_now = true;
      grace = stop_grace_ms_;
    }
  }
  for (queued_reply &r : items) {
    server_connection *c = find(r.conn_id);
    // The connection may have closed since the reply was queued, and its slot may have a new
    // owner; the id rules that out and the token ties the reply to this very request.
    if (c != nullptr && c->ph == server_connection::phase::waiting && c->token == r.token) {
      c->token = 0;
      send_reply(*c, r.cmd, r.body.get(), r.len, r.tranlen);
      // A request that came early is read without waiting for the socket.
      c = find(r.conn_id);
      if (c != nullptr && c->ph == server_connection::phase::idle &&
          (c->early_at < c->early_len ||
           (c->tls != nullptr && SSL_has_pending(c->tls->native()) == 1))) {
        try {
          again_.push_back(r.conn_id);
        } catch (const std::bad_alloc &) {
          do_read(*c);
        }
      }
    }
    crypto::wipe(r.body.get(), static_cast<std::size_t>(r.len));
  }
  // Done after the queue, so that replies queued before the stop are still sent while their
  // connections are open.
  if (stop_now) {
    stopping_ = true;
    stop_deadline_ = now_ + std::chrono::milliseconds(grace);
    begin_stop();
  }
}

// Takes back the token of a connection that is closing, so that a later reply to it returns -1. A
// reply already queued is dropped by take_queue, which no longer finds the connection.
void server_loop::drop_token(server_connection &c) noexcept {
  if (c.token == 0) return;
  std::lock_guard lock(m_);
  waiting_.erase(c.token);
  c.token = 0;
}

// ---- The loop -----------------------------------------------------------------

void server_loop::run() noexcept {
  thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
  platform::ready_event events[max_events];
  std::vector<std::uint64_t> again;
  for (;;) {
    now_ = clock::now();
    if (stopping_ && (open_ == 0 || now_ >= stop_deadline_)) break;
    const int n = poller_->wait(events, max_events, wait_timeout_ms());
    now_ = clock::now();
    if (n < 0) {
      QS_LOG_ERROR(fn, "waiting for sockets failed (error %d); the server stops",
                   platform::last_error());
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].token == listener_id) {
        // An earlier event of the same batch may have closed a connection, so each one is looked
        // up by id; a stale id finds nothing.
        accept_all();
      } else if (server_connection *c = find(events[i].token)) {
        on_event(*c, events[i].events);
      }
    }
    take_queue();
    // do_read may put connections on again_ once more. Working on the swapped list leaves those
    // for the next round, whose wait then has a timeout of 0.
    again.swap(again_);
    for (const std::uint64_t id : again) {
      if (server_connection *c = find(id)) do_read(*c);
    }
    again.clear();
    expire_timers();
  }
  // close empties the slot but does not resize slots_, so walking the vector while closing is
  // valid.
  for (std::unique_ptr<server_connection> &slot : slots_) {
    if (slot != nullptr) close(*slot, true);
  }
  if (accepting_) {
    poller_->remove(listener_);
    accepting_ = false;
    server_.listener_released();
  }
  // Comes last: under the lock, a reply from another thread is either queued before this and
  // dropped here, or sees closed_ and returns -1.
  std::lock_guard lock(m_);
  closed_ = true;
  waiting_.clear();
  queue_.clear();
}

// Only the front of each timer list matters, as it has the earliest deadline of its kind. A
// deadline already past gives 0; with no deadline at all the result is -1, and the wait then ends
// only for an event or a wake.
int server_loop::wait_timeout_ms() const noexcept {
  if (!again_.empty()) return 0;
  bool any = false;
  clock::time_point next{};
  const auto consider = [&](clock::time_point t) {
    if (!any || t < next) next = t;
    any = true;
  };
  if (!frame_timers_.empty()) consider(frame_timers_.front()->deadline);
  if (!idle_timers_.empty()) consider(idle_timers_.front()->deadline);
  if (stopping_) consider(stop_deadline_);
  if (accept_paused_) consider(accept_resume_);
  return any ? ms_until(now_, next) : -1;
}

void server_loop::expire_timers() noexcept {
  const server_settings &s = server_.settings();
  // close takes the connection off the list, which is what moves this loop on to the next one. The
  // log line has to come first, since c is gone after close.
  while (!frame_timers_.empty() && frame_timers_.front()->deadline <= now_) {
    server_connection &c = *frame_timers_.front();
    const endpoint_text peer(c);
    switch (c.ph) {
      case server_connection::phase::handshake:
        QS_LOG_INFO(fn, "%s: TLS handshake not complete after %d ms; closing", peer.text,
                    s.frame_timeout_ms);
        break;
      case server_connection::phase::writing:
        QS_LOG_INFO(fn, "%s: reply not taken within %d ms; closing", peer.text, s.frame_timeout_ms);
        break;
      default:
        QS_LOG_INFO(fn, "%s: frame incomplete after %d ms; closing", peer.text, s.frame_timeout_ms);
        break;
    }
    counters_.timed_out.fetch_add(1, std::memory_order_relaxed);
    close(c, true);
  }
  while (!idle_timers_.empty() && idle_timers_.front()->deadline <= now_) {
    server_connection &c = *idle_timers_.front();
    QS_LOG_INFO(fn, "%s: idle for %d ms; closing", endpoint_text(c).text, s.idle_timeout_ms);
    close(c, true);
  }
  // Watches the listener again after the pause that followed a lack of descriptors; if a stop has
  // removed it meanwhile, nothing is done.
  if (accept_paused_ && now_ >= accept_resume_ && accepting_) {
    accept_paused_ = false;
    poller_->change(listener_, platform::ready_read, listener_id);
  }
}

// The listener goes first, so that no new connection comes in during the grace. Waiting and
// writing connections stay until go_idle closes them after their reply or run reaches
// stop_deadline_.
void server_loop::begin_stop() noexcept {
  if (accepting_) {
    poller_->remove(listener_);
    accepting_ = false;
    server_.listener_released();
  }
  // What has no request in flight goes now; the rest gets the grace.
  for (std::unique_ptr<server_connection> &slot : slots_) {
    if (slot == nullptr) continue;
    const server_connection::phase ph = slot->ph;
    if (ph != server_connection::phase::waiting && ph != server_connection::phase::writing) {
      close(*slot, true);
    }
  }
}

// ---- Timers --------------------------------------------------------------------

void server_loop::set_timer(server_connection &c, server_connection::timer_kind kind) noexcept {
  clear_timer(c);
  const server_settings &s = server_.settings();
  c.timer = kind;
  if (kind == server_connection::timer_kind::frame) {
    c.deadline = now_ + std::chrono::milliseconds(s.frame_timeout_ms);
    frame_timers_.push_back(c);
  } else if (kind == server_connection::timer_kind::idle) {
    c.deadline = now_ + std::chrono::milliseconds(s.idle_timeout_ms);
    idle_timers_.push_back(c);
  }
}

// May be called with no timer running, since the kind tells whether c is on a list at all. close
// relies on this to unlink a connection in whatever phase it is.
void server_loop::clear_timer(server_connection &c) noexcept {
  if (c.timer == server_connection::timer_kind::frame) frame_timers_.erase(c);
  if (c.timer == server_connection::timer_kind::idle) idle_timers_.erase(c);
  c.timer = server_connection::timer_kind::none;
}

// ---- Connections ---------------------------------------------------------------

server_connection *server_loop::find(std::uint64_t id) noexcept {
  const auto slot = static_cast<std::uint32_t>(id);
  if (slot >= slots_.size() || generations_[slot] != static_cast<std::uint32_t>(id >> 32)) {
    return nullptr;
  }
  return slots_[slot].get();
}

void server_loop::refuse(platform::socket_t s, const platform::address &peer) noexcept {
  char address[64] = "?";
  platform::address_text(peer, address, sizeof address);
  QS_LOG_INFO(fn, "%s: refused: %d connections are open",
              endpoint_text(address, platform::address_port(peer)).text,
              server_.settings().max_connections);
  // A reset tells the client at once, and leaves nothing lingering here.
  platform::set_linger(s, true, 0);
  platform::close_socket(s);
  counters_.refused.fetch_add(1, std::memory_order_relaxed);
}

// Watching the listener for nothing keeps the loop from being woken for connections it cannot
// accept. wait_timeout_ms takes accept_resume_ into account, and expire_timers ends the pause.
void server_loop::pause_accepting() noexcept {
  accept_paused_ = true;
  accept_resume_ = now_ + accept_pause;
  poller_->change(listener_, 0, listener_id);
}

void server_loop::accept_all() noexcept {
  const server_settings &s = server_.settings();
  for (int i = 0; i < accepts_per_event && accepting_ && !accept_paused_; ++i) {
    platform::address peer{};
    const platform::socket_t sock = platform::accept_tcp(listener_, peer);
    if (sock == platform::invalid_socket) {
      const int err = platform::last_error();
      if (platform::is_would_block(err)) return;
      if (platform::is_out_of_descriptors(err)) {
        QS_LOG_ERROR(fn, "accepting failed: no descriptor left (error %d); trying again in %d ms",
                     err, static_cast<int>(accept_pause.count()));
        pause_accepting();
        return;
      }
      continue;  // that connection failed before it could be taken
    }
    // A successful take_connection must be matched by one give_connection. Until the connection is
    // in its slot, each failure path below does that itself; afterwards close does.
    if (!server_.take_connection()) {
      refuse(sock, peer);
      continue;
    }
    // A slot for it.
    std::uint32_t slot = 0;
    // The connection is made before a slot is chosen, so running out of memory here uses up no
    // slot.
    std::unique_ptr<server_connection> conn(new (std::nothrow) server_connection);
    bool placed = conn != nullptr;
    if (placed) {
      try {
        if (!free_slots_.empty()) {
          slot = free_slots_.back();
          free_slots_.pop_back();
        } else {
          // Room for every slot on the free list too, so that a close never
          // has to allocate.
          free_slots_.reserve(slots_.size() + 1);
          generations_.reserve(slots_.size() + 1);
          slot = static_cast<std::uint32_t>(slots_.size());
          slots_.emplace_back();
          generations_.push_back(1);
        }
      } catch (const std::bad_alloc &) {
        placed = false;  // nothing was added
      }
    }
    if (!placed) {
      QS_LOG_ERROR(fn, "no memory for a new connection; closing it");
      platform::close_socket(sock);
      server_.give_connection();
      continue;
    }
    server_connection &c = *conn;
    c.sock = sock;
    c.id = make_id(slot, generations_[slot]);
    if (!platform::address_text(peer, c.peer, sizeof c.peer)) std::strcpy(c.peer, "?");
    c.port = platform::address_port(peer);
    // Replies go out at once, not after the client's delayed acknowledgement.
    platform::set_no_delay(sock, true);
    if (poller_->add(sock, platform::ready_read, c.id) != 0) {
      QS_LOG_ERROR(fn, "%s: cannot watch the connection (error %d); closing it",
                   endpoint_text(c).text, platform::last_error());
      platform::close_socket(sock);
      server_.give_connection();
      free_slots_.push_back(slot);
      continue;
    }
    c.interest = platform::ready_read;
    // c still refers to the same object after the move, as only the pointer changes hands. From
    // here on the slot and open_ are counted, so a failure has to go through close.
    slots_[slot] = std::move(conn);
    ++open_;
    counters_.connections.fetch_add(1, std::memory_order_relaxed);
    if (s.tls != nullptr) {
      c.tls.reset(new (std::nothrow) ssl_socket);
      if (c.tls == nullptr || c.tls->attach(s.tls.get(), static_cast<int>(sock), false) != 0) {
        QS_LOG_ERROR(fn, "%s: no memory for a TLS session; closing", endpoint_text(c).text);
        close(c, false);
        continue;
      }
      // Buffers only while bytes are in them: a waiting session holds none.
      SSL_set_mode(c.tls->native(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      c.ph = server_connection::phase::handshake;
      set_timer(c, server_connection::timer_kind::frame);
      // The first bytes may be there already, so the handshake, or the read for plain TCP, is
      // tried at once. c may be gone when the call returns.
      do_handshake(c);
    } else {
      c.ph = server_connection::phase::idle;
      set_timer(c, server_connection::timer_kind::idle);
      do_read(c);
    }
  }
}

// The phase chooses the step, not the kind of event: a TLS session may have to read before it can
// write, and the other way round. c may be destroyed on return.
void server_loop::on_event(server_connection &c, unsigned events) noexcept {
  switch (c.ph) {
    case server_connection::phase::handshake:
      do_handshake(c);
      break;
    case server_connection::phase::idle:
    case server_connection::phase::reading:
      do_read(c);
      break;
    case server_connection::phase::writing:
      do_write(c);
      break;
    case server_connection::phase::waiting:
      // Watched for nothing: only a reset or hang-up gets here, and then
      // the client is gone.
      if ((events & platform::ready_error) != 0) close(c, false);
      break;
  }
}

// Saves a call to the poller when nothing changes. If the change fails, interest keeps its old
// value, so the next call tries again.
void server_loop::watch(server_connection &c, unsigned interest) noexcept {
  if (c.interest == interest) return;
  if (poller_->change(c.sock, interest, c.id) == 0) c.interest = interest;
}

// The only way out for a connection that has its slot. The timer lists are left first, as their
// links point into c, and TLS ends before the socket it sends on. c itself is destroyed by the
// last line, so no caller may touch it afterwards.
void server_loop::close(server_connection &c, bool clean) noexcept {
  clear_timer(c);
  drop_token(c);
  if (c.tls != nullptr) {
    // A close-notify keeps the session resumable; after a failure none is
    // sent.
    if (clean) c.tls->close();
    c.tls.reset();
  }
  poller_->close(c.sock);
  server_.give_connection();
  --open_;
  const auto slot = static_cast<std::uint32_t>(c.id);
  ++generations_[slot];
  free_slots_.push_back(slot);  // room reserved when the slot was made
  slots_[slot].reset();
}

void server_loop::bad_frame(server_connection &c, const char *why) noexcept {
  QS_LOG_INFO(fn, "%s: %s; closing", endpoint_text(c).text, why);
  counters_.bad_frames.fetch_add(1, std::memory_order_relaxed);
  close(c, true);
}

// The frame timer set in accept_all is not restarted between steps, so the whole handshake has to
// fit into frame_timeout_ms, however many round trips it takes.
void server_loop::do_handshake(server_connection &c) noexcept {
  switch (c.tls->handshake_try(false)) {
    case ssl_socket::handshake_step::done:
      if (SSL_session_reused(c.tls->native()) == 1) {
        counters_.resumed_handshakes.fetch_add(1, std::memory_order_relaxed);
      }
      // The client's first request often comes with its last handshake
      // message.
      if (go_idle(c)) do_read(c);
      return;
    case ssl_socket::handshake_step::want_read:
      watch(c, platform::ready_read);
      return;
    case ssl_socket::handshake_step::want_write:
      watch(c, platform::ready_write);
      return;
    case ssl_socket::handshake_step::failed:
      break;
  }
  // The reasons are read from the session before close destroys it. A rejected client certificate
  // is named first, then a connection that just ended, and whatever is left gets the session's own
  // failure text.
  const long verified = c.tls->check_failure();
  const endpoint_text peer(c);
  if (verified != X509_V_OK) {
    QS_LOG_INFO(fn, "%s: TLS handshake failed: client certificate verify failed: %s", peer.text,
                tls::verify_text(verified));
  } else if (c.tls->step_sys_error() == 0 && c.tls->failure_reason() == tls::no_error_text) {
    QS_LOG_INFO(fn, "%s: TLS handshake failed: the connection ended", peer.text);
  } else {
    QS_LOG_INFO(fn, "%s: TLS handshake failed: %s", peer.text, c.tls->failure_reason());
  }
  counters_.handshake_failures.fetch_add(1, std::memory_order_relaxed);
  close(c, false);
}

// Feeds the reader until its frame is complete or refused, or until there is nothing left to read,
// which sets drained. Returns false when the connection was closed and c is gone. do_read keeps
// drained across frames, so a socket found empty is not read again in the same event.
bool server_loop::read_more(server_connection &c, bool &drained) noexcept {
  frame_reader &r = c.reader;
  // Bytes that came with the previous frame are taken first.
  if (c.early_at < c.early_len) {
    c.early_at += static_cast<int>(
        r.feed(c.early.get() + c.early_at, static_cast<std::size_t>(c.early_len - c.early_at)));
    if (c.early_at == c.early_len) {
      c.early.reset();
      c.early_at = c.early_len = 0;
    }
    if (r.started() && c.ph == server_connection::phase::idle) {
      c.ph = server_connection::phase::reading;
      set_timer(c, server_connection::timer_kind::frame);
    }
  }
  // Getting here with need_more means that all early bytes were taken, because feed leaves some
  // behind only when a frame ends or is refused. So storing a new rest in early below overwrites
  // nothing.
  while (r.state() == frame_reader::status::need_more && !drained) {
    int got = 0;
    if (c.tls == nullptr) {
      got = platform::recv_nowait(c.sock, read_buf_.get(), read_buf_size);
      if (got < 0 && platform::is_would_block(platform::last_error())) {
        drained = true;
        watch(c, platform::ready_read);
        return true;
      }
      if (got <= 0) {
        // A client that closes or resets between frames has just gone.
        if (r.started()) {
          QS_LOG_INFO(fn, "%s: connection closed in the middle of a frame", endpoint_text(c).text);
        }
        // 0 is an orderly end by the client and gets a clean close; a negative result is an error,
        // and then no close-notify is tried.
        close(c, got == 0);
        return false;
      }
      // A short read took everything the socket had.
      if (got < read_buf_size) drained = true;
    } else {
      // The BIO counts raw bytes from the socket, so a change shows that part of a TLS record has
      // come even when read_step can deliver no data yet.
      BIO *bio = SSL_get_rbio(c.tls->native());
      const std::uint64_t before = BIO_number_read(bio);
      const ssl_socket::io_step st = c.tls->read_step(read_buf_.get(), read_buf_size, got);
      if (c.ph == server_connection::phase::idle &&
          c.timer != server_connection::timer_kind::frame && BIO_number_read(bio) != before) {
        // The bytes of a frame have begun to arrive, though maybe not yet
        // a whole record of them.
        set_timer(c, server_connection::timer_kind::frame);
      }
      if (st == ssl_socket::io_step::want_read || st == ssl_socket::io_step::want_write) {
        if (c.ph == server_connection::phase::idle &&
            c.timer == server_connection::timer_kind::frame &&
            SSL_has_pending(c.tls->native()) != 1) {
          // Whole records that carried no frame (a key update): idle again.
          set_timer(c, server_connection::timer_kind::idle);
        }
        drained = true;
        watch(c,
              st == ssl_socket::io_step::want_read ? platform::ready_read : platform::ready_write);
        return true;
      }
      if (st != ssl_socket::io_step::done) {
        if (r.started()) {
          QS_LOG_INFO(fn, "%s: connection closed in the middle of a frame", endpoint_text(c).text);
        }
        close(c, st == ssl_socket::io_step::closed);
        return false;
      }
      // With nothing left inside the session, the next bytes have to come from the socket, so the
      // poller is asked for them instead of trying another read.
      if (SSL_has_pending(c.tls->native()) != 1) {
        drained = true;
        watch(c, platform::ready_read);
      }
    }
    if (c.ph == server_connection::phase::idle) {
      c.ph = server_connection::phase::reading;
      // A frame timer that started with a partial record keeps running, so the limit counts from
      // the first raw bytes.
      if (c.timer != server_connection::timer_kind::frame) {
        set_timer(c, server_connection::timer_kind::frame);
      }
    }
    const std::size_t taken = r.feed(read_buf_.get(), static_cast<std::size_t>(got));
    // After a read of 169 bytes holding a frame of 69, taken is 69 and the other 100 go into
    // early.
    if (taken < static_cast<std::size_t>(got)) {
      // The start of the next frame: kept until this one is answered.
      const int rest = got - static_cast<int>(taken);
      c.early.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(rest)]);
      if (c.early == nullptr) {
        QS_LOG_ERROR(fn, "%s: no memory for %d bytes read; closing", endpoint_text(c).text, rest);
        close(c, false);
        return false;
      }
      std::memcpy(c.early.get(), read_buf_.get() + taken, static_cast<std::size_t>(rest));
      c.early_at = 0;
      c.early_len = rest;
    }
  }
  return true;
}

// Reads and dispatches frames one after another until the connection waits, writes, closes or has
// no complete frame left. Requests of one connection are therefore handled strictly in order: the
// next one is not read before the current one is answered.
void server_loop::do_read(server_connection &c) noexcept {
  bool drained = false;
  for (int frames = 0;;) {
    if (c.ph != server_connection::phase::idle && c.ph != server_connection::phase::reading) {
      return;
    }
    if (!read_more(c, drained)) return;  // closed
    frame_reader &r = c.reader;
    if (r.failed()) {
      const decoded_header &h = r.header();
      char why[160];
      switch (r.state()) {
        case frame_reader::status::bad_magic:
          std::snprintf(why, sizeof why, "not a frame (magic 0x%08x, body length %u)",
                        static_cast<unsigned>(h.magic), static_cast<unsigned>(h.body_length));
          break;
        case frame_reader::status::too_long:
          std::snprintf(why, sizeof why, "frame too long (body length %u)",
                        static_cast<unsigned>(h.body_length));
          break;
        default:
          std::snprintf(why, sizeof why, "%s", frame_fault_text(r.state()));
          break;
      }
      bad_frame(c, why);
      return;
    }
    if (r.state() != frame_reader::status::complete) return;  // waits for the socket
    // Copied out because dispatch may destroy c. When find still returns the connection it is the
    // same object, and the loop may go on using c.
    const std::uint64_t id = c.id;
    dispatch(c);
    server_connection *next = find(id);
    if (next == nullptr) return;
    if (++frames >= frames_per_event) {
      // More may be in hand: read on after the other connections.
      if (next->ph == server_connection::phase::idle &&
          (!drained || next->early_at < next->early_len)) {
        try {
          again_.push_back(id);
        } catch (const std::bad_alloc &) {
          // Without memory for the list, reading goes on here beyond the limit, as bytes already
          // in hand could otherwise lie unnoticed.
          continue;
        }
      }
      return;
    }
  }
}

// Takes the complete frame in the reader through decoding, the handler and the reply. c may be
// waiting, writing, idle or destroyed on return, which is why do_read looks it up again.
void server_loop::dispatch(server_connection &c) noexcept {
  const server_settings &s = server_.settings();
  frame_reader &r = c.reader;
  const decoded_header &h = r.header();
  const bool encrypted = h.encrypted();
  // A plain body stays where the reader put it; an encrypted one is decoded into plain_buf_, which
  // all connections of this loop share and which is free again once the handler has returned.
  const unsigned char *body = r.body();
  int len = r.body_length();
  if (encrypted) {
    const char *key = s.key_or_null();
    if (key == nullptr) {
      bad_frame(c, "cannot decode the request: it is encrypted and no key was given");
      return;
    }
    ssl_tcp_parser p;
    if (p.DecryptMsgInto(key, body, len, true, plain_buf_.get(), max_reply_body) != 0) {
      bad_frame(c, "cannot decode the request: wrong key or bad padding");
      return;
    }
    body = plain_buf_.get();
    len = p.decoded_length();
  }
  counters_.requests.fetch_add(1, std::memory_order_relaxed);
  // The low bits name the loop and the rest is a serial number, so loops with different indexes
  // never give out the same token.
  const std::uint64_t token = (next_serial_++ << index_bits) | index_;
  try {
    // Entered before the handler runs, because another thread may answer the token while the
    // handler is still busy.
    std::lock_guard lock(m_);
    waiting_.emplace(token, waiting_reply{c.id, encrypted});
  } catch (...) {
    QS_LOG_ERROR(fn, "%s: no memory for a request; closing", endpoint_text(c).text);
    close(c, false);
    return;
  }
  c.token = token;
  c.request_encrypted = encrypted;
  c.ph = server_connection::phase::waiting;
  // No time limit runs while the request is with the handler or waits for a deferred reply.
  clear_timer(c);

  // Cleared each time, so that a plain connection does not show the subject of the client served
  // before it.
  subject_[0] = '\0';
  if (c.tls != nullptr) tls::peer_subject(c.tls->native(), subject_);
  // The pointers in rq hold only during the handler call. The request body is released or wiped
  // before send_reply runs, so a reply must not point into it.
  const ssl_server_request rq{
      token,  h.command, body,    len, static_cast<int>(h.tranlen), encrypted ? 1 : 0,
      c.peer, c.port,    subject_};
  if (reply_dirty_ > 0) {
    crypto::wipe(reply_buf_.get(), static_cast<std::size_t>(reply_dirty_));
    reply_dirty_ = 0;
  }
  // The command of the request is preset for the reply, and len starts as the room in buf; a
  // handler that returns 0 has to set it to the length of its reply.
  ssl_msg reply{h.command, reply_buf_.get(), max_reply_body, 0};
  int result = -1;
  try {
    // Runs on the loop thread without m_, so the handler may call ssl_server_reply itself; the
    // loop's other connections wait until it returns.
    result = s.handler(&rq, &reply, s.user);
  } catch (...) {
    QS_LOG_ERROR(fn, "%s: the handler threw; closing", endpoint_text(c).text);
    result = -1;
  }
  // The request's memory goes now: a waiting connection holds none.
  if (encrypted) crypto::wipe(plain_buf_.get(), static_cast<std::size_t>(len));
  r.reset();
  // What the handler may have written in the thread's buffer is wiped
  // before the next handler sees it.
  if (reply.buf == reply_buf_.get() && (result == 0 || reply.len != max_reply_body)) {
    // The clamp keeps the later wipe inside the buffer, whatever length the handler left.
    reply_dirty_ = std::clamp(reply.len, 0, max_reply_body);
  }

  // 1 defers the reply, 0 sends it now and anything else closes the connection. If a deferred
  // reply is queued already, take_queue finds the connection in the waiting phase and sends it.
  if (result == 1) {
    watch(c, 0);  // waits for ssl_server_reply, reading nothing meanwhile
    return;
  }
  bool ours = false;
  {
    std::lock_guard lock(m_);
    // Whoever erases the token under the lock owns the answer: either this call or
    // server_loop::reply, so a request never gets two replies.
    ours = waiting_.erase(token) == 1;
  }
  if (!ours) {
    // Answered through ssl_server_reply meanwhile: that reply is queued.
    watch(c, 0);
    return;
  }
  c.token = 0;
  if (result == 0) {
    send_reply(c, reply.cmd, reply.buf, reply.len, reply.tranlen);
  } else {
    close(c, true);
  }
}

// Frames the reply and writes as much as the socket takes at once. Only a rest is copied into
// c.out for do_write, so a reply that goes out whole needs no buffer of its own.
void server_loop::send_reply(server_connection &c, unsigned int cmd, const unsigned char *body,
                             int len, int tranlen) noexcept {
  const server_settings &s = server_.settings();
  const int mode = s.reply_mode >= 0 ? s.reply_mode : c.request_encrypted ? 1 : 0;
  // The limit holds for the encoded body, so n is at most frame_buf_size and fits an int. A plain
  // reply may use all 0x100000 bytes; an encrypted one has to leave room for its padding.
  if (body == nullptr || len < 1 || ssl_tcp_parser::EncodedLength(len, mode) > max_reply_body) {
    QS_LOG_ERROR(fn, "%s: a reply of %d bytes cannot be framed; closing", endpoint_text(c).text,
                 len);
    close(c, true);
    return;
  }
  ssl_tcp_parser p;
  if (p.EncryptMsg(s.key_or_null(), body, len, mode) != 0) {
    QS_LOG_ERROR(fn, "%s: the reply cannot be encoded; closing", endpoint_text(c).text);
    close(c, true);
    return;
  }
  p.BuildHeader(cmd, tranlen);
  const int n = static_cast<int>(p.frame_length());
  // A plain body is still the caller's memory up to this call, which copies it; afterwards the
  // frame no longer depends on it.
  p.WriteFrame(frame_buf_.get());
  const unsigned char *frame = frame_buf_.get();
  int at = 0;
  bool want_read = false;
  while (at < n) {
    int put = 0;
    if (c.tls == nullptr) {
      put = platform::send_nowait(c.sock, frame + at, n - at);
      if (put < 0) {
        if (!platform::is_would_block(platform::last_error())) {
          close(c, false);
          return;
        }
        break;
      }
    } else {
      const ssl_socket::io_step st = c.tls->write_step(frame + at, n - at, put);
      if (st == ssl_socket::io_step::want_read || st == ssl_socket::io_step::want_write) {
        // TLS may need bytes from the client before it can write on; the poller must then watch
        // for reading, or the write would never resume.
        want_read = st == ssl_socket::io_step::want_read;
        break;
      }
      if (st != ssl_socket::io_step::done) {
        close(c, st == ssl_socket::io_step::closed);
        return;
      }
    }
    at += put;
  }
  if (at == n) {
    counters_.replies.fetch_add(1, std::memory_order_relaxed);
    // Early requests are not read from here: do_read continues its own loop after dispatch, and
    // take_queue puts the connection on again_.
    go_idle(c);
    return;
  }
  // The rest waits for the socket, in the connection's own buffer.
  c.out.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(n - at)]);
  if (c.out == nullptr) {
    QS_LOG_ERROR(fn, "%s: no memory for the reply; closing", endpoint_text(c).text);
    close(c, false);
    return;
  }
  // An interrupted TLS write has to be repeated with the same bytes. They now lie at another
  // address, which SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, set in accept_all, permits.
  std::memcpy(c.out.get(), frame + at, static_cast<std::size_t>(n - at));
  c.out_at = 0;
  c.out_len = n - at;
  c.ph = server_connection::phase::writing;
  // do_write does not restart this timer, so the client has frame_timeout_ms to take the whole
  // rest, however slowly it reads.
  set_timer(c, server_connection::timer_kind::frame);
  watch(c, want_read ? platform::ready_read : platform::ready_write);
}

// Goes on from out_at each time the socket is ready, and returns with the position kept when it
// can take no more.
void server_loop::do_write(server_connection &c) noexcept {
  while (c.out_at < c.out_len) {
    int put = 0;
    if (c.tls == nullptr) {
      put = platform::send_nowait(c.sock, c.out.get() + c.out_at, c.out_len - c.out_at);
      if (put < 0) {
        if (platform::is_would_block(platform::last_error())) {
          watch(c, platform::ready_write);
        } else {
          close(c, false);
        }
        return;
      }
    } else {
      const ssl_socket::io_step st =
          c.tls->write_step(c.out.get() + c.out_at, c.out_len - c.out_at, put);
      if (st == ssl_socket::io_step::want_read || st == ssl_socket::io_step::want_write) {
        watch(c,
              st == ssl_socket::io_step::want_read ? platform::ready_read : platform::ready_write);
        return;
      }
      if (st != ssl_socket::io_step::done) {
        close(c, st == ssl_socket::io_step::closed);
        return;
      }
    }
    c.out_at += put;
  }
  c.out.reset();
  c.out_at = c.out_len = 0;
  counters_.replies.fetch_add(1, std::memory_order_relaxed);
  // A request that came early already lies in memory, so no socket event would announce it; it is
  // read right here.
  if (go_idle(c) &&
      (c.early_at < c.early_len || (c.tls != nullptr && SSL_has_pending(c.tls->native()) == 1))) {
    do_read(c);
  }
}

// Ends an exchange or a handshake. During a stop the connection is closed instead and false
// returned; c is then gone, so callers must check before they read on.
bool server_loop::go_idle(server_connection &c) noexcept {
  if (stopping_) {
    close(c, true);
    return false;
  }
  c.ph = server_connection::phase::idle;
  watch(c, platform::ready_read);
  set_timer(c, server_connection::timer_kind::idle);
  return true;
}

}  // namespace quillsec
