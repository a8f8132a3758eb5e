// One connection of the frame server, as its loop drives it: the socket and
// its TLS session, where it is in the exchange of frames, its time limit,
// the request frame being read and the reply bytes not yet written. A
// connection that waits for a deferred reply holds neither.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "server/frame_reader.h"
#include "tls/ssl_socket.h"

namespace quillsec {

struct server_connection {
  using clock = std::chrono::steady_clock;

  enum class phase : std::uint8_t {
    handshake,  // TLS handshake under way
    idle,       // between frames
    reading,    // a request frame under way
    waiting,    // the request is with the handler or waits for ssl_server_reply
    writing,    // the reply is going out
  };
  enum class timer_kind : std::uint8_t { none, frame, idle };

  platform::socket_t sock = platform::invalid_socket;
  std::uint64_t id = 0;  // the loop's slot and generation
  phase ph = phase::idle;
  unsigned interest = 0;  // what the poller watches the socket for
  bool request_encrypted = false;

  // The time limit now running, and its place on the loop's list of that
  // kind.
  timer_kind timer = timer_kind::none;
  clock::time_point deadline{};
  server_connection *timer_prev = nullptr;
  server_connection *timer_next = nullptr;

  std::unique_ptr<ssl_socket> tls;  // null for plain TCP
  frame_reader reader;
  // Plain bytes read past the end of the frame in hand (a client that sends
  // its next request early).
  std::unique_ptr<unsigned char[]> early;
  int early_len = 0, early_at = 0;
  // The reply bytes not yet written.
  std::unique_ptr<unsigned char[]> out;
  int out_len = 0, out_at = 0;

  std::uint64_t token = 0;  // of the request in flight, 0 when none
  char peer[46] = {};       // numeric address
  std::uint16_t port = 0;
};

// Connections whose time limits all have the same length, in the order
// they were set and so of their deadlines: appending and removing take
// constant time, and the first one is the next to expire.
class timer_list {
 public:
  server_connection *front() const noexcept { return head_; }
  bool empty() const noexcept { return head_ == nullptr; }

  void push_back(server_connection &c) noexcept {
    c.timer_prev = tail_;
    c.timer_next = nullptr;
    if (tail_ != nullptr) {
      tail_->timer_next = &c;
    } else {
      head_ = &c;
    }
    tail_ = &c;
  }

  void erase(server_connection &c) noexcept {
    if (c.timer_prev != nullptr) {
      c.timer_prev->timer_next = c.timer_next;
    } else {
      head_ = c.timer_next;
    }
    if (c.timer_next != nullptr) {
      c.timer_next->timer_prev = c.timer_prev;
    } else {
      tail_ = c.timer_prev;
    }
    c.timer_prev = c.timer_next = nullptr;
  }

 private:
  server_connection *head_ = nullptr;
  server_connection *tail_ = nullptr;
};

}  // namespace quillsec
