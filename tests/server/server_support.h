// A frame server of the library for tests: the exported functions behind a
// small owner, with the handler as a std::function.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/test_peer.h"
#include "quillsec.h"
#include "support/loopback.h"

namespace quillsec::test {

using server_handler = std::function<int(const ssl_server_request &, ssl_msg &)>;

// Echoes the request's body under its command, tranlen argument 0; and the
// same as a handler of the C interface.
int echo_handler(const ssl_server_request &rq, ssl_msg &reply);
int echo_handler_c(const ssl_server_request *rq, ssl_msg *reply, void *user);

struct server_deleter {
  void operator()(hssl_server s) const { ssl_server_free(s); }
};
using server_ptr = std::unique_ptr<hssl_server_st, server_deleter>;

class running_server {
 public:
  // A server with the handler (echo by default), not yet listening.
  explicit running_server(server_handler h = echo_handler);
  running_server(const running_server &) = delete;
  running_server &operator=(const running_server &) = delete;

  hssl_server get() const { return s_.get(); }
  // Listens on address, port 0; a failure is a test failure.
  bool listen(const char *address = "127.0.0.1", int threads = 1);
  unsigned int port() const { return ssl_server_port(s_.get()); }
  ssl_server_stats stats() const;
  // Waits (bounded) until pred(stats) holds.
  bool wait_for(const std::function<bool(const ssl_server_stats &)> &pred,
                int timeout_ms = 30000) const;
  void stop(int grace_ms = 0) { ssl_server_stop(s_.get(), grace_ms); }

 private:
  static int call(const ssl_server_request *rq, ssl_msg *reply, void *user);
  server_handler h_;
  server_ptr s_;
};

// ---- Raw clients -------------------------------------------------------------

// A blocking connection to the server on loopback, with 20 s time-outs.
fd_guard connect_to(unsigned int port, bool ipv6 = false);

// A well-formed request frame of the independent codec: plain, or with its
// body encrypted under key.
bytes request_frame(std::uint32_t cmd, const std::string &body,
                    std::optional<std::string> key = std::nullopt);

// Reads one whole frame (header, body, trailer); empty when the connection
// ends or fails first.
bytes read_frame(int fd);

// True when the server closes (or resets) the connection within 20 s; any
// bytes it sends first are read and dropped.
bool closed_by_server(int fd);

}  // namespace quillsec::test
