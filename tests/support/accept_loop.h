// The accept loop of the tests' own frame peers: a listener on a loopback
// port and a pool of worker threads, each taking one connection at a time,
// handing it to the peer's serve function and closing it afterwards. The
// peers differ only in what they do with a connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillsec::test {

class accept_loop {
 public:
  // Listens on 127.0.0.1 (or ::1) on a free port; rcvbuf > 0 is the
  // receive buffer of the accepted sockets (set before listening, so that
  // a small window is announced from the start). A failure to listen is a
  // test failure, and ok() tells.
  explicit accept_loop(bool ipv6, int rcvbuf = 0);
  ~accept_loop() { stop(); }
  accept_loop(const accept_loop &) = delete;
  accept_loop &operator=(const accept_loop &) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }

  // Starts workers threads running serve(fd) for each connection, with
  // SIGPIPE blocked (a write to a client that has gone fails instead), and
  // closed() once each connection is closed (when given).
  void start(int workers, std::function<void(int fd)> serve,
             std::function<void()> closed = nullptr);
  // Shuts every open connection down (their serve returns soon); the loop
  // goes on accepting.
  void cut_connections();
  // Stops accepting, shuts the open connections down and joins the
  // workers. Once only; later calls do nothing.
  void stop();
  bool stopping() const { return stopping_.load(); }

 private:
  void worker();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::function<void(int)> serve_;
  std::function<void()> closed_;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::vector<int> live_;
  std::vector<std::thread> threads_;
};

}  // namespace quillsec::test
