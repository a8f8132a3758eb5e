// One I/O thread of the frame server: a poller over the shared listening
// socket and the connections this thread accepted, their time limits, and
// the queue through which other threads hand it deferred replies. Only the
// loop's own thread touches its sockets and connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "quillsec.h"
#include "server/server_connection.h"
#include "server/server_counters.h"

namespace quillsec {

class ssl_server;

class server_loop {
 public:
  using clock = std::chrono::steady_clock;

  // Tokens carry the loop's index in their low bits.
  static constexpr unsigned index_bits = 8;

  server_loop(ssl_server &server, unsigned index) noexcept;
  ~server_loop();
  server_loop(const server_loop &) = delete;
  server_loop &operator=(const server_loop &) = delete;

  // Makes the poller and the buffers and starts the thread on listener.
  // False (nothing started) when one cannot be had; last_error then says
  // why where the system does.
  bool start(platform::socket_t listener) noexcept;

  // From any thread: stop accepting, close what has no request in flight,
  // give the rest grace_ms, then end the thread.
  void request_stop(int grace_ms) noexcept;
  void join() noexcept;
  bool on_loop_thread() const noexcept;

  // ssl_server_reply for a token of this loop: copies the body and hands it
  // to the loop. -1 for a token not waiting, or a body that cannot be
  // framed.
  int reply(std::uint64_t token, const ssl_msg &msg) noexcept;

  const server_counters &counters() const noexcept { return counters_; }

 private:
  struct waiting_reply {
    std::uint64_t conn_id;
    bool encrypted;
  };
  struct queued_reply {
    std::uint64_t token;
    std::uint64_t conn_id;
    unsigned int cmd;
    int tranlen;
    std::unique_ptr<unsigned char[]> body;
    int len;
  };

  void run() noexcept;
  int wait_timeout_ms() const noexcept;
  void expire_timers() noexcept;
  void take_queue() noexcept;
  void begin_stop() noexcept;

  // Connections.
  void accept_all() noexcept;
  void pause_accepting() noexcept;
  server_connection *find(std::uint64_t id) noexcept;
  void on_event(server_connection &c, unsigned events) noexcept;
  void do_handshake(server_connection &c) noexcept;
  void do_read(server_connection &c) noexcept;
  // Reads what the connection has into its reader: bytes that came early,
  // then the socket until the frame is complete or the socket has nothing
  // more (drained, which then stays set). False when the connection was
  // closed.
  bool read_more(server_connection &c, bool &drained) noexcept;
  void dispatch(server_connection &c) noexcept;
  void send_reply(server_connection &c, unsigned int cmd, const unsigned char *body, int len,
                  int tranlen) noexcept;
  void do_write(server_connection &c) noexcept;
  // Between frames again; false when the server stops and the connection
  // was closed instead.
  bool go_idle(server_connection &c) noexcept;
  void watch(server_connection &c, unsigned interest) noexcept;
  void close(server_connection &c, bool clean) noexcept;
  void refuse(platform::socket_t s, const platform::address &peer) noexcept;
  void bad_frame(server_connection &c, const char *why) noexcept;
  // Forgets a connection's open token (its reply can no longer be sent).
  void drop_token(server_connection &c) noexcept;

  // Time limits: a connection is on at most one list, in deadline order.
  void set_timer(server_connection &c, server_connection::timer_kind kind) noexcept;
  void clear_timer(server_connection &c) noexcept;

  ssl_server &server_;
  server_counters counters_;
  const unsigned index_;
  platform::socket_t listener_ = platform::invalid_socket;
  std::unique_ptr<platform::poller> poller_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  clock::time_point now_{};

  // Connections by slot; a connection's id is its slot and the slot's
  // generation, so that an id of a closed connection finds nothing.
  std::vector<std::unique_ptr<server_connection>> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::vector<std::uint32_t> generations_;
  std::size_t open_ = 0;
  timer_list frame_timers_, idle_timers_;
  // Connections with bytes already in hand to read without waiting.
  std::vector<std::uint64_t> again_;

  bool accepting_ = true;
  bool accept_paused_ = false;
  clock::time_point accept_resume_{};
  bool stopping_ = false;
  clock::time_point stop_deadline_{};

  // Buffers of this thread: what is read, the decrypted request, the
  // handler's reply, and the encoded reply frame.
  std::unique_ptr<unsigned char[]> read_buf_, plain_buf_, reply_buf_, frame_buf_;
  int reply_dirty_ = 0;  // bytes of reply_buf_ a handler may have written
  char subject_[256] = {};

  // Shared with other threads, under m_.
  std::mutex m_;
  std::unordered_map<std::uint64_t, waiting_reply> waiting_;
  std::vector<queued_reply> queue_;
  std::uint64_t next_serial_ = 1;
  bool stop_requested_ = false;
  int stop_grace_ms_ = 0;
  bool closed_ = false;  // no reply is taken any more
};

}  // namespace quillsec
