// The reason ssl_last_error_text gives for each way a request can fail
// against a hostile or broken peer, plain and over TLS: the most specific
// of the call's lines and causes, in words.
#include <gtest/gtest.h>

#include <string>

#include "client/client_support.h"
#include "client/test_peer.h"
#include "quillsec.h"

namespace quillsec::test {
namespace {

class failure_reason : public ::testing::TestWithParam<transport>, public client_test_base {
 protected:
  int send(const test_peer &p, int capacity = 256, const char *key = nullptr, int mode = 0,
           int timeout_ms = 30000) {
    unsigned char body[] = "ping";
    ssl_msg req{0x51, body, 4, 0};
    ssl_msg rsp{0, out, capacity, 0};
    return ssl_tcp_send_msg(p.host(), p.port(), &req, &rsp, key, GetParam().tls ? 1 : 0, mode,
                            timeout_ms);
  }
  unsigned char out[256] = {};
};

TEST_P(failure_reason, EachFailureHasItsReasonInWords) {
  bytes no_frame(64, 'x');
  struct row {
    const char *name;
    peer_behaviour::action what;
    std::function<bytes(const seen_request &)> reply;
    int capacity, mode, timeout_ms;
    int result;
    std::string reason;
  };
  using a = peer_behaviour::action;
  const row rows[] = {
      {"silent", a::silent, {}, 256, 0, 300, -6, "receive timed out after 300 ms"},
      {"closes", a::close_without_answer, {}, 256, 0, 30000, -6, "the peer closed the connection"},
      {"no frame", a::answer, [&](const seen_request &) { return no_frame; }, 256, 0, 30000, -12,
       "the reply is no frame: magic 0x78787878, body length 2021161080"},
      {"small buffer",
       a::answer,
       {},
       2,
       0,
       30000,
       -12,
       "out buffer original lenght too small. org_out_len=2, out_len=4"},
      // The codec's own line comes first and says more.
      {"no key", a::answer, {}, 256, 1, 30000, -10, "key parameter error. key:NULL"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    peer_behaviour b;
    b.what = r.what;
    b.reply = r.reply;
    auto p = make_peer(GetParam(), b);
    log.clear();
    EXPECT_EQ(send(*p, r.capacity, nullptr, r.mode, r.timeout_ms), r.result) << log.dump();
    EXPECT_EQ(std::string(ssl_last_error_text()), r.reason) << log.dump();
  }
  // A success leaves no reason.
  auto p = make_peer(GetParam(), {});
  EXPECT_EQ(send(*p), 0) << log.dump();
  EXPECT_STREQ(ssl_last_error_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Peer, failure_reason, ::testing::ValuesIn(all_transports), transport_name);

}  // namespace
}  // namespace quillsec::test
