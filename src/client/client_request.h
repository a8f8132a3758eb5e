// One request of a client handle, as a state machine: the host looked up,
// each address tried in turn, TLS on the snapshot's context with a session
// offered from the cache and the peer checked before any request byte goes
// out, then the exchange steps that ssl_tcp_send_msg shares, and the reply
// decoded. ssl_client_send_msg drives it on the calling thread with the
// platform's wait; the engine drives many of them from its poller. Both get
// the same results, lines and detail errors for the same exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffer.h"
#include "client/call_timer.h"
#include "client/name_lookup.h"
#include "client/ssl_client.h"
#include "client/ssl_tcp_client.h"
#include "platform/platform.h"
#include "quillsec.h"

namespace quillsec {

class client_request {
 public:
  // What the request is: all borrowed for the request's life.
  struct params {
    const char *host = nullptr;  // a name or a numeric address
    unsigned int port = 0;
    std::uint32_t cmd = 0;
    const unsigned char *body = nullptr;
    int body_len = 0;
    int tranlen = 0;
    // body has header_size bytes free before it and trailer_size after.
    bool frame_room = false;
    const char *key = nullptr;
    unsigned char use_tls = 0;
    int mode = 0;
  };

  // What the request waits for when it returns from a step.
  enum class need {
    socket,  // the connection's socket: connection().want(), wait_ms(), wait_end()
    lookup,  // the name looked up: lookup_done()
    done,    // finished: result()
  };

  // scratch: a receive buffer of client_rx_capacity bytes shared with
  // other requests of the driver's thread (the reply then gets a buffer of
  // its own size), or null for one of the request's own. blocking: the
  // socket blocks outside the waits (the driver waits on the calling
  // thread); otherwise it stays non-blocking and TLS releases its buffers
  // while it waits. start is when the request began, for the deadline's
  // line.
  client_request(ssl_client &client, std::shared_ptr<const client_snapshot> snap, const params &p,
                 const call_timer &t, call_timer::clock::time_point start, unsigned char *scratch,
                 bool blocking) noexcept;
  ~client_request();
  client_request(const client_request &) = delete;
  client_request &operator=(const client_request &) = delete;

  // Runs the first steps: a numeric host goes straight to its connection,
  // a name asks for its lookup.
  need start() noexcept;
  // The lookup's answer (lookup_host's result, found its addresses).
  need lookup_done(const lookup_result &found, std::vector<platform::address> &addresses) noexcept;
  // The end of a wait for the socket.
  need resume(const wait_outcome &o) noexcept;

  // The exported result once done.
  int result() const noexcept { return result_; }
  const ssl_tcp_client &connection() const noexcept { return tcp_; }
  const params &request() const noexcept { return p_; }
  const call_timer &timer() const noexcept { return t_; }
  // What the TLS connection came to (version, resumption, verify result,
  // cipher, peer).
  const ssl_client_info &info() const noexcept { return info_; }

  // After a successful result: the reply decoded into the caller's buffer
  // (out, capacity *out_len; as ssl_client_send_msg, with its result), or
  // into a buffer of its own size handed to the caller.
  int decode_into(unsigned char *out, int *out_len, int *out_tranlen,
                  std::uint32_t *out_cmd) noexcept;
  int take_reply(buffer_ptr &body, int *len, int *tranlen, std::uint32_t *cmd) noexcept;

  // Ends the request at once: the connection closed without another byte.
  void abort() noexcept { tcp_.abort(); }
  // See ssl_tcp_client::on_socket_close.
  void on_socket_close(ssl_tcp_client::close_hook fn, void *arg) noexcept {
    tcp_.on_socket_close(fn, arg);
  }

 private:
  need finish(client_result r) noexcept;
  need fail(client_result r, const char *step) noexcept;
  need peer_failed(long verify_result) noexcept;
  // Tries addresses_ from next_address_ on.
  need connect_next() noexcept;
  need connected() noexcept;
  need start_tls() noexcept;
  need handshake_done(client_result r) noexcept;
  need start_exchange() noexcept;
  need exchange_done(client_result r) noexcept;
  // Closes the connection, keeping a reference to its last session.
  void close_connection() noexcept;

  enum class stage : unsigned char { lookup, connect, tls, exchange, done };

  ssl_client &client_;
  const std::shared_ptr<const client_snapshot> snap_;
  const params p_;
  const call_timer t_;
  const call_timer::clock::time_point start_;
  unsigned char *const scratch_;
  const bool blocking_;
  stage stage_ = stage::lookup;
  int result_ = -1;
  std::vector<platform::address> addresses_;
  std::size_t next_address_ = 0;
  const platform::address *connected_ = nullptr;
  // The session offered (the request's own copy), then the record that
  // receives new sessions, then the connection: destroyed in the reverse
  // order, the connection first. Tickets may arrive until the reply has
  // been read. Once it took from the cache, the request counts as in flight
  // to its peer (which keeps as many tickets as that) until it ends.
  session_ptr offer_;
  bool took_ = false;
  // The session the connection held when it was closed, given back with
  // the offered one (see session_cache::finish).
  session_ptr last_;
  tls_request sessions_;
  ssl_tcp_client tcp_;
  ssl_client_info info_{};
  // The handle's count of the handshake this request completed, added to
  // when the request ends.
  std::atomic<unsigned long long> *counted_ = nullptr;
};

}  // namespace quillsec
