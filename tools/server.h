// A device peer on the library's frame server: answers each request with
// its own body or a fixed body, plain or AES-encrypted, at once or after a
// delay (a device's think time), and reports each exchange and each
// connection event on standard error. run() serves until stop(), a signal
// or max_requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "quillsec.h"

namespace quillsec::tool {

enum class reply_encoding { same, plain, aes };

struct server_config {
  std::string address = "127.0.0.1";
  unsigned int port = 0;  // 0: an ephemeral port
  bool tls = false;
  std::string cert_file;     // PEM, with tls
  std::string privkey_file;  // PEM, with tls
  std::string client_ca;     // PEM CA certificates; set: client certificates required
  reply_encoding reply = reply_encoding::same;
  std::optional<bytes> fixed_body;        // unset: echo the request body
  std::optional<unsigned int> reply_cmd;  // unset: the request's command
  int reply_tranlen = 0;                  // tranlen argument of reply headers
  int timeout_ms = 30000;                 // a whole frame, and the idle time between frames
  int max_connections = 10000;            // more are closed at once
  int threads = 1;                        // I/O threads
  int delay_ms = 0;                       // answer each request this much later
  int delay_jitter_ms = 0;                // plus up to this much more, at random
  std::int64_t max_requests = 0;          // stop after this many replies; 0: never
  bool quiet = false;                     // no line per exchange on standard error
};

class server {
 public:
  // Loads the certificate, binds and listens; throws failure. The library
  // must be initialised for the server's lifetime.
  server(server_config config, aes_key key);
  ~server();
  server(const server &) = delete;
  server &operator=(const server &) = delete;

  unsigned short port() const { return port_; }
  // "127.0.0.1:4242" or "[::1]:4242".
  std::string endpoint() const;

  // Serves until stop(), a signal passed to stop_on_signals(), or
  // max_requests; returns when every connection has ended.
  void run();
  // Any thread may call it; run() then stops the server and returns.
  void stop();
  // SIGINT and SIGTERM stop this server from now on (one server at a time).
  void stop_on_signals();

  ssl_server_stats stats() const;

 private:
  // A reply that waits for its time.
  struct delayed {
    std::chrono::steady_clock::time_point due;
    unsigned long long token;
    ssl_msg msg;
    std::shared_ptr<bytes> body;
    bool operator>(const delayed &o) const { return due > o.due; }
  };
  struct server_deleter {
    void operator()(hssl_server s) const { ssl_server_free(s); }
  };

  static int on_request(const ssl_server_request *rq, ssl_msg *reply, void *self);
  static void on_line(const char *line, void *self);
  int answer(const ssl_server_request &rq, ssl_msg &reply);
  void run_delays();
  void report(const std::string &line);
  void counted_reply();

  server_config config_;
  aes_key key_;
  std::unique_ptr<hssl_server_st, server_deleter> server_;
  unsigned short port_ = 0;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<std::int64_t> answered_{0};
  std::mutex report_mutex_;

  // Replies that wait, earliest first, for the one thread that sends them.
  std::mutex delay_mutex_;
  std::condition_variable delay_cv_;
  std::priority_queue<delayed, std::vector<delayed>, std::greater<>> delays_;
  std::mt19937 jitter_{std::random_device{}()};
  bool delays_done_ = false;
  std::thread delay_thread_;
};

}  // namespace quillsec::tool
