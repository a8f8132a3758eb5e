// quillsec send --count through the request engine: many requests in flight
// on few threads, the descriptor limit raised when they need it, failures
// counted by result, TLS sessions resumed against a delayed `quillsec serve`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "client/delay_peer.h"
#include "support/loopback.h"
#include "tools/tool_support.h"

namespace quillsec::test {
namespace {

// The soft descriptor limit raised to at least `wanted`, if the hard limit
// allows it.
bool have_descriptors(rlim_t wanted) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  // The limit is never lowered: a value that is already high enough, or unlimited, is left alone.
  if (l.rlim_cur == RLIM_INFINITY || l.rlim_cur >= wanted) return true;
  if (l.rlim_max != RLIM_INFINITY && l.rlim_max < wanted) return false;
  // Only the soft limit changes; the hard one is written back as it was read. The new value stays
  // in force for the rest of this process and is inherited by the programs it starts.
  l.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// The caller's options go between the common ones and the host and port, which have to come last.
// The large --timeout keeps requests from giving up while the peer holds back its replies.
std::vector<std::string> send_args(const delay_peer &peer, std::vector<std::string> extra) {
  std::vector<std::string> args{"send", "--body", "ping", "--timeout", "60000"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(peer.host());
  args.push_back(std::to_string(peer.port()));
  return args;
}

TEST(ToolSendMany, RequestsFarAboveTheThreadsAreInFlightAtOnce) {
  // The peer answers nothing until 400 requests have come in, each on its
  // own connection: only a client that keeps them all in flight gets a
  // reply.
  constexpr int at_once = 400;
  // Asks for 2 * 400 + 200 = 1000 descriptors before the peer and the tool are started.
  ASSERT_TRUE(have_descriptors(2 * at_once + 200));
  for (const char *threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    delay_peer_options o;
    o.answer_after = at_once;
    delay_peer peer(o);
    ASSERT_NE(peer.port(), 0);
    command_result r = run_tool(send_args(
        peer, {"--count", "800", "--concurrency", std::to_string(at_once), "--threads", threads}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string head = "requests: 800 ok, 0 failed in ";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // The summary uses the singular for one thread, so the expected word depends on the row.
    EXPECT_NE(r.out.find(std::string(" s, 400 at once over ") + threads +
                         (threads[0] == '1' ? " thread: " : " threads: ")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" requests/s, p50 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" ms, max "), std::string::npos) << r.out;
    // These requests use plain TCP, so both handshake counts must be zero.
    EXPECT_NE(r.out.find("; handshakes: 0 full, 0 resumed\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(peer.most_open(), at_once);
    // An exact count: 800 requests reach the peer, so none is lost and none is sent twice.
    EXPECT_EQ(peer.requests(), 800);
    EXPECT_EQ(peer.bytes_after_request(), 0);
  }
}

TEST(ToolSendMany, RaisesItsDescriptorLimitWhenTheConcurrencyNeedsIt) {
  constexpr int at_once = 1000;
  rlimit l{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &l), 0);
  // Skips instead of failing where the hard limit is below 2 * 1000 + 300 = 2300, since the test
  // cannot raise it. Past this point the 1200 asked for below is within reach.
  if (l.rlim_max != RLIM_INFINITY && l.rlim_max < 2 * at_once + 300)
    GTEST_SKIP() << "the hard descriptor limit is " << l.rlim_max;
  ASSERT_TRUE(have_descriptors(at_once + 200));
  delay_peer_options o;
  o.answer_after = at_once;
  delay_peer peer(o);
  ASSERT_NE(peer.port(), 0);
  // Only the soft limit drops to 300, so the tool can raise it again up to the hard one. With exec
  // the tool replaces the shell, and the status and stderr checked below are its own.
  std::string line = "ulimit -Sn 300 && exec '" + std::string(QUILLSEC_TOOL_PATH) + "'";
  for (const std::string &a : send_args(
           peer, {"--count", std::to_string(at_once), "--concurrency", std::to_string(at_once)})) {
    // Single quotes keep each argument as one word, but this holds only while no argument contains
    // a single quote itself.
    line += " '" + a + "'";
  }
  command_result r = run_command({"/bin/sh", "-c", line});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("requests: 1000 ok, 0 failed in ", 0), 0u) << r.out;
  EXPECT_EQ(r.err.rfind("quillsec send: raised the descriptor limit from 300 to ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" for 1000 requests at once\n"), std::string::npos) << r.err;
  EXPECT_GE(peer.most_open(), at_once);
}

TEST(ToolSendMany, FailuresAreCountedByResultAndTheFirstIsTold) {
  int refused = 0;
  {
    // The port has to be read before the block ends, because the listener is destroyed there and
    // connecting to that port is then refused.
    loopback_listener gone;  // closed again: its port refuses
    refused = gone.port();
  }
  delay_peer_options o;
  o.what = delay_peer_options::action::silent;
  delay_peer silent(o);
  ASSERT_NE(silent.port(), 0);
  const std::string silent_port = std::to_string(silent.port());
  struct one_case {
    std::vector<std::string> args;
    int status;
    std::string out_line, err;
  };
  // The exit status is the result code without its sign: -2 gives 2 and -13 gives 13. In the first
  // row all 5 requests are counted though only 2 run at once, so a failure does not stop those
  // still waiting.
  const std::vector<one_case> cases = {
      {{"send", "--body", "x", "--count", "5", "--concurrency", "2", "127.0.0.1",
        std::to_string(refused)},
       2,
       "failed: 5 connecting or the TLS handshake failed (-2)\n",
       "quillsec send: 127.0.0.1:" + std::to_string(refused) +
           ": TCP connection failed: Connection refused\n"},
      {{"send", "--body", "x", "--deadline", "200", "--count", "3", "--concurrency", "3",
        "127.0.0.1", silent_port},
       13,
       "failed: 3 deadline passed (-13)\n",
       "quillsec send: 127.0.0.1:" + silent_port + ": deadline passed"},
  };
  for (const one_case &c : cases) {
    command_result r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out.find("requests: 0 ok, "), 0u) << r.out;
    EXPECT_NE(r.out.find(c.out_line), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // The first line feed must also be the last character, so 5 failures still print a single
    // message.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
  }
}

TEST(ToolSendMany, TlsSessionsAreResumedAgainstADelayedServe) {
  tool_pki pki;
  ASSERT_TRUE(pki.ok());
  serve_child serve({"--tls", "--cert", pki.file("server.pem"), "--privkey", pki.file("server.key"),
                     "-q", "--delay-ms", "100"});
  ASSERT_NE(serve.port(), 0) << serve.err();
  // The two versions hand out sessions at different points: TLS 1.2 during the handshake, TLS 1.3
  // in messages after it. Both have to end in resumption against the same server.
  for (const char *max : {"1.2", "1.3"}) {
    SCOPED_TRACE(max);
    command_result r = run_tool({"send", "--tls", "--cafile", pki.file("ca.pem"), "--tls-max", max,
                                 "--body", "x", "--count", "120", "--concurrency", "40",
                                 "--threads", "2", "127.0.0.1", std::to_string(serve.port())});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("requests: 120 ok, 0 failed in ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" s, 40 at once over 2 threads: "), std::string::npos) << r.out;
    // The first wave makes full handshakes; the later requests resume.
    EXPECT_EQ(r.out.find(" 0 resumed"), std::string::npos) << r.out;
  }
  // Stopped only after both rounds; SIGTERM must lead to an orderly exit with status 0.
  EXPECT_EQ(serve.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace quillsec::test
