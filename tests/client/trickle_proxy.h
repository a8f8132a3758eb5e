// A TCP relay on loopback that passes what a client sends to a real server
// at once, and what the server answers back to the client a few bytes at a
// time with a pause after each piece: a peer whose handshake (or reply)
// arrives slowly but never stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace quillsec::test {

class trickle_proxy {
 public:
  // Relays each connection to 127.0.0.1:target_port.
  trickle_proxy(int target_port, int piece_bytes, std::chrono::milliseconds pause);
  ~trickle_proxy();
  trickle_proxy(const trickle_proxy &) = delete;
  trickle_proxy &operator=(const trickle_proxy &) = delete;

  int port() const { return listener_.port(); }

 private:
  void accept_loop();
  void relay(int from, int to, bool trickle);

  loopback_listener listener_;
  int target_port_;
  int piece_;
  std::chrono::milliseconds pause_;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::vector<int> sockets_;  // every relayed socket, closed at the end
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quillsec::test
