// Shared pieces of the request client's tests: the transports every exchange
// test runs over, the peer's TLS 1.2 server context, and a fixture that
// initialises the library and captures its lines.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "client/test_peer.h"
#include "quillsec.h"
#include "support/log_capture.h"

namespace quillsec::test {

struct transport {
  bool tls;
  bool ipv6;
};

inline std::string transport_name(const ::testing::TestParamInfo<transport> &i) {
  return std::string(i.param.tls ? "Tls" : "Plain") + (i.param.ipv6 ? "Ipv6" : "Ipv4");
}

inline const transport all_transports[] = {
    {false, false}, {false, true}, {true, false}, {true, true}};

// A TLS 1.2 server context with the test certificate, made once per process
// through OpenSSL directly.
SSL_CTX *tls12_server_ctx();

// The calling thread's detail error.
struct detail {
  int code = -100, ssl_error = -100, sys_error = -100;
};
inline detail fetch_detail() {
  detail d;
  EXPECT_EQ(ssl_get_detail_error(&d.code, &d.ssl_error, &d.sys_error), 0);
  return d;
}

// ssl_init for the test's life, and its log lines.
class client_test_base {
 public:
  client_test_base() {
    ssl_init();
    log.clear();
  }
  ~client_test_base() { ssl_uninit(); }
  client_test_base(const client_test_base &) = delete;
  client_test_base &operator=(const client_test_base &) = delete;

  log_capture log;
};

// A peer over the given transport with the given behaviour.
inline std::unique_ptr<test_peer> make_peer(transport t, peer_behaviour b, int workers = 4,
                                            int rcvbuf = 0) {
  peer_options o;
  o.ipv6 = t.ipv6;
  o.tls = t.tls ? tls12_server_ctx() : nullptr;
  o.workers = workers;
  o.rcvbuf = rcvbuf;
  o.behaviour = std::move(b);
  return std::make_unique<test_peer>(std::move(o));
}

}  // namespace quillsec::test
