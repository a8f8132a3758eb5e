// A device peer: accepts connections on one address, reads framed requests
// (plain or TLS), and answers each with the request's body or a fixed body,
// plain or AES-encrypted. One thread per connection; the listener thread
// runs run() until stop() or a signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <openssl/ssl.h>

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
  int timeout_ms = 30000;                 // idle time and each wait within a frame
  int max_connections = 64;               // more wait in the listen queue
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
  // Any thread may call it; run() then closes every connection and returns.
  void stop();
  // SIGINT and SIGTERM stop this server from now on (one server at a time).
  void stop_on_signals();

  std::int64_t replies() const { return replies_.load(); }
  std::int64_t failures() const { return failures_.load(); }

 private:
  struct connection {
    int fd = -1;
    std::string peer;
    std::thread worker;
    bool done = false;
  };
  struct ctx_deleter {
    void operator()(hssl_ctx c) const { ssl_destroy(c); }
  };

  void serve_connection(std::uint64_t id, int fd, std::string peer);
  struct own_ctx_deleter {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
  };
  struct own_session_closer {
    void operator()(SSL *s) const {
      SSL_shutdown(s);
      SSL_free(s);
    }
  };

  // With a client CA, TLS runs on the tool's own OpenSSL context: the
  // library's server context asks for no client certificate.
  void make_own_ctx();
  void exchange_loop(int fd, hssl_socket tls, SSL *own, const std::string &peer);
  void report(const std::string &line);
  void wake(char why);
  void reap(bool all);

  server_config config_;
  aes_key key_;
  std::unique_ptr<hssl_ctx_st, ctx_deleter> tls_ctx_;
  std::unique_ptr<SSL_CTX, own_ctx_deleter> own_ctx_;
  int listener_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> replies_{0};
  std::atomic<std::int64_t> failures_{0};
  std::mutex mutex_;  // guards connections_
  std::map<std::uint64_t, connection> connections_;
  std::uint64_t next_id_ = 0;
  std::mutex report_mutex_;
};

}  // namespace quillsec::tool
