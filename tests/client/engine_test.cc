// The request engine against real peers on loopback: thousands of requests
// in flight on one thread, plain and TLS; the same results, lines and detail
// errors as ssl_client_send_msg; cancels before the connection, in the
// handshake and in the reply; deadlines that count the queue; a peer that
// stops reading; running out of descriptors; the per-peer limit; many
// threads submitting and cancelling while the callback runs; the wait
// handle; free with requests in flight; and name lookups shared by the
// requests for one name.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client_support.h"
#include "client/delay_peer.h"
#include "client/name_lookup.h"
#include "client/test_peer.h"
#include "platform/platform.h"
#include "quillsec.h"
#include "support/run_command.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"

namespace quillsec::test {
namespace {

using clock = std::chrono::steady_clock;

#if defined(_WIN32)
constexpr int many = 1000;
#else
// Both ends of a connection live in this process, so 2000 requests at once take some 4000
// descriptors. The TLS case runs a quarter of this, 500.
constexpr int many = 2000;
#endif

// Frees the engine on every way out of a test, also when a failed ASSERT returns early with
// requests still in flight.
struct engine_deleter {
  void operator()(hssl_engine e) const { ssl_engine_free(e); }
};
using engine_ptr = std::unique_ptr<hssl_engine_st, engine_deleter>;
struct client_deleter {
  void operator()(hssl_client c) const { ssl_client_free(c); }
};
using client_ptr = std::unique_ptr<hssl_client_st, client_deleter>;

// A result with its body as a string (the body released).
struct outcome {
  // Matches no code the tests expect, so the empty outcome that got[id] makes for a missing id
  // fails the check instead of passing as a success.
  int result = -100;
  int detail_code = 0, ssl_error = 0, sys_error = 0;
  unsigned int cmd = 0;
  int tranlen = 0;
  std::string body;
  int tls_version = 0, resumed = 0;
  long long elapsed_us = 0;
  void *user = nullptr;
};

// Takes over the body: it is copied by length, so zero bytes in it survive, and then released. The
// caller must not use r.body afterwards.
outcome take(const ssl_engine_result &r) {
  outcome o;
  o.result = r.result;
  o.detail_code = r.detail_code;
  o.ssl_error = r.ssl_error;
  o.sys_error = r.sys_error;
  o.cmd = r.cmd;
  o.tranlen = r.tranlen;
  if (r.body != nullptr) o.body.assign(reinterpret_cast<const char *>(r.body), r.len);
  ssl_free_buffer(r.body);
  o.tls_version = r.tls_version;
  o.resumed = r.resumed;
  o.elapsed_us = r.elapsed_us;
  o.user = r.user;
  return o;
}

// Polls until n results have come, for up to timeout_ms.
std::map<unsigned long long, outcome> collect(hssl_engine e, std::size_t n,
                                              int timeout_ms = 60000) {
  std::map<unsigned long long, outcome> got;
  const auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<ssl_engine_result> buf(256);
  // Each poll waits a second at most, so the end is looked at again even when nothing comes. On
  // time-out the map is short, and callers check its size or the ids they want.
  while (got.size() < n && clock::now() < end) {
    const int k = ssl_engine_poll(e, buf.data(), static_cast<int>(buf.size()), 1000);
    EXPECT_GE(k, 0);
    for (int i = 0; i < k; ++i) {
      // A second result for an id overwrites the first and does not make the map grow, so it
      // cannot stand in for one that is missing.
      EXPECT_EQ(got.count(buf[i].id), 0u) << "two results for " << buf[i].id;
      got[buf[i].id] = take(buf[i]);
    }
  }
  return got;
}

struct request_args {
  std::string host = "127.0.0.1";
  unsigned int port = 0;
  std::string body = "ping";
  std::uint32_t cmd = 7;
  const char *key = nullptr;
  unsigned char use_tls = 0;
  int mode = 0;
  int timeout_ms = 60000;
  // 0 sets no deadline for the request itself; the client handle's then counts, if it has one.
  int deadline_ms = 0;
  void *user = nullptr;
};

// Both structures end with this call, and often the caller's string soon after, while the request
// may still be queued. The tests thus rely on the engine needing neither host nor body from the
// caller once submit has returned.
unsigned long long submit(hssl_engine e, const request_args &a) {
  ssl_msg req{};
  req.cmd = a.cmd;
  req.buf = reinterpret_cast<unsigned char *>(const_cast<char *>(a.body.data()));
  req.len = static_cast<int>(a.body.size());
  ssl_engine_request r{};
  r.host = a.host.c_str();
  r.port = a.port;
  r.req = &req;
  r.key = a.key;
  r.use_tls = a.use_tls;
  r.mode = a.mode;
  r.timeout_ms = a.timeout_ms;
  r.deadline_ms = a.deadline_ms;
  r.user = a.user;
  unsigned long long id = 0;
  EXPECT_EQ(ssl_engine_submit(e, &r, &id), 0);
  // Starts as 0, so an engine that accepted the request without giving it an id is noticed.
  EXPECT_NE(id, 0u);
  return id;
}

class engine_test : public ::testing::Test, public client_test_base {
 protected:
  engine_test() : client(ssl_client_new()) {
    // The peers' certificates are self-signed; verification has tests of
    // its own below.
    ssl_client_set_verify(client.get(), 0);
  }
  engine_ptr make_engine(int threads = 1) {
    engine_ptr e(ssl_engine_new(client.get(), threads));
    EXPECT_NE(e, nullptr);
    return e;
  }
  // Made on first use, so plain tests create no certificates. Peers get the bare pointer; they are
  // locals of the test body and end before the fixture that owns the context.
  SSL_CTX *server_ctx() {
    if (server_ == nullptr) {
      pki_ = std::make_unique<test_pki>();
      server_ = peer_server_ctx(*pki_);
    }
    return server_.get();
  }

  // As a member it outlives the engines in the test bodies. They go on using it after their
  // creation: the deadline test sets a deadline on it later and expects a queued request to follow
  // it.
  client_ptr client;

 private:
  std::unique_ptr<test_pki> pki_;
  // Declared after pki_, so it is destroyed first.
  ossl_unique<SSL_CTX> server_;
};

// ---- Many at once -------------------------------------------------------------

class engine_in_flight : public engine_test, public ::testing::WithParamInterface<bool> {};

// The peer holds its replies until n whole requests are in, so an engine that kept fewer in flight
// would get no result at all and collect() would time out.
TEST_P(engine_in_flight, ThousandsAtOnceOnOneThread) {
  const bool tls = GetParam();
  const int n = tls ? many / 4 : many;
  delay_peer_options o;
  o.answer_after = n;  // no reply until every request is in flight
  o.delay_ms = 50;
  if (tls) o.tls = server_ctx();
  delay_peer peer(o);
  ASSERT_NE(peer.port(), 0);
  // Pinned to one version, so that tls_version below has a single right value.
  if (tls) ssl_client_set_tls_versions(client.get(), TLS1_3_VERSION, TLS1_3_VERSION);
  engine_ptr e = make_engine();
  std::map<unsigned long long, std::string> sent;
  for (int i = 0; i < n; ++i) {
    request_args a;
    a.port = peer.port();
    a.use_tls = tls ? 1 : 0;
    // A text of its own for each request shows a reply handed to the wrong id, since the peer
    // sends the body back.
    a.body = "request " + std::to_string(i);
    sent[submit(e.get(), a)] = a.body;
  }
  const auto got = collect(e.get(), sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (const auto &[id, r] : got) {
    EXPECT_EQ(r.result, 0) << id;
    EXPECT_EQ(r.body, sent[id]);
    EXPECT_EQ(r.cmd, 7u);
    // The fixed number delay_peer gives make_reply for its replies; cmd is the request's own, sent
    // back.
    EXPECT_EQ(r.tranlen, 5);
    EXPECT_EQ(r.tls_version, tls ? TLS1_3_VERSION : 0);
  }
  EXPECT_EQ(peer.most_open(), n);
  ssl_engine_stats s{};
  ASSERT_EQ(ssl_engine_get_stats(e.get(), &s), 0);
  EXPECT_EQ(s.submitted, static_cast<unsigned long long>(n));
  EXPECT_EQ(s.completed, static_cast<unsigned long long>(n));
  // The counters are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(s.failed + s.cancelled + s.in_flight + s.queued, 0u);
  // Every TLS request makes one handshake, full or resumed; which of the two does not matter here.
  // Plain requests make none.
  EXPECT_EQ(s.full_handshakes + s.resumed_handshakes,
            tls ? static_cast<unsigned long long>(n) : 0u);
}

INSTANTIATE_TEST_SUITE_P(transports, engine_in_flight, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? "Tls" : "Plain";
                         });

// ---- The same exchange as ssl_client_send_msg ----------------------------------

struct scenario {
  const char *name;
  peer_behaviour::action what;
  bool tls;
  bool verify;   // level 2 against the system's store (the peer's certificate fails)
  bool refused;  // no peer at all
  int timeout_ms;
  int deadline_ms;   // the handle's
  const char *host;  // null: the peer's address
  std::function<bytes(const seen_request &)> reply;
};

// The lines of one request as a callback sees them, with what differs by
// nature taken out: times measured on the clock, and the reply buffer's
// original length (the engine has no caller's buffer: it gives the reply's
// own length there).
std::vector<std::string> comparable(const std::vector<log_entry> &entries) {
  // Level, function, source line and text stay in, so two runs compare equal only when they logged
  // from the same places in the same order.
  std::vector<std::string> out;
  // The whole match is replaced: "after 203 ms" and "after 201 ms" both become "N", and so does
  // "org_out_len=64".
  const std::regex measured("(after|time out:) [0-9]+ ms|org_out_len=[0-9]+");
  for (const log_entry &e : entries) {
    // Lines of the engine's own functions have no counterpart in the blocking call.
    if (e.func.rfind("ssl_engine", 0) == 0) continue;
    out.push_back(e.level + " <" + e.func + "> <" + std::to_string(e.line) + "> " +
                  std::regex_replace(e.message, measured, "N"));
  }
  return out;
}

TEST_F(engine_test, ResultsLinesAndDetailErrorsAreThoseOfTheBlockingCall) {
  // Flips the first byte of an otherwise well-made reply, so that this byte is the one thing wrong
  // with it.
  const auto bad_magic = [](const seen_request &) {
    bytes b = make_reply(to_bytes("x"), std::nullopt, 0);
    b[0] ^= 0xFF;
    return b;
  };
  const scenario table[] = {
      {"plain", peer_behaviour::action::answer, false, false, false, 5000, 0, nullptr, {}},
      {"tls", peer_behaviour::action::answer, true, false, false, 5000, 0, nullptr, {}},
      {"refused", peer_behaviour::action::answer, false, false, true, 5000, 0, nullptr, {}},
      {"closed",
       peer_behaviour::action::close_without_answer,
       false,
       false,
       false,
       5000,
       0,
       nullptr,
       {}},
      {"silent", peer_behaviour::action::silent, false, false, false, 200, 0, nullptr, {}},
      {"deadline", peer_behaviour::action::silent, true, false, false, 5000, 300, nullptr, {}},
      {"bad magic", peer_behaviour::action::answer, false, false, false, 5000, 0, nullptr,
       bad_magic},
      {"unverified peer", peer_behaviour::action::answer, true, true, false, 5000, 0, nullptr, {}},
      {"by name", peer_behaviour::action::answer, false, false, false, 5000, 0, "localhost", {}},
  };
  for (const scenario &sc : table) {
    SCOPED_TRACE(sc.name);
    peer_behaviour b;
    b.what = sc.what;
    b.reply = sc.reply;
    auto peer = make_peer(transport{sc.tls, false}, b);
    // The peer is started in the refused row too, but the request goes to a port where nothing
    // listens.
    const unsigned int port = sc.refused ? unused_port() : peer->port();
    // A new handle for each row, so that one row's verification level and deadline do not reach
    // the next.
    client_ptr c(ssl_client_new());
    ssl_client_set_verify(c.get(), sc.verify ? 2 : 0);
    if (sc.deadline_ms > 0) ssl_client_set_deadline_ms(c.get(), sc.deadline_ms);
    const std::string host = sc.host != nullptr ? sc.host : "127.0.0.1";

    // Blocking (a failure that records no detail error leaves it as it was).
    log.clear();
    SetLastDetailError(0, 0, 0);
    unsigned char reply[64];
    ssl_msg req{7, reinterpret_cast<unsigned char *>(const_cast<char *>("ping")), 4, 0};
    // The length goes in as the room in reply and comes back as the length of the body.
    ssl_msg rsp{0, reply, sizeof reply, 0};
    const int blocking = ssl_client_send_msg(c.get(), host.c_str(), port, &req, &rsp, nullptr,
                                             sc.tls ? 1 : 0, 0, sc.timeout_ms);
    // Fetched before the engine is created, so that the detail error is the blocking call's.
    const detail d = fetch_detail();
    const std::vector<std::string> blocking_lines = comparable(log.entries());

    // The engine.
    engine_ptr e(ssl_engine_new(c.get(), 1));
    ASSERT_NE(e, nullptr);
    log.clear();
    request_args a;
    a.host = host;
    a.port = port;
    a.use_tls = sc.tls ? 1 : 0;
    a.timeout_ms = sc.timeout_ms;
    const unsigned long long id = submit(e.get(), a);
    const auto got = collect(e.get(), 1);
    ASSERT_EQ(got.count(id), 1u);
    const outcome &r = got.at(id);
    // Both runs use the same handle, peer address and time-out, so the blocking call's result is
    // the expected value and no row has to spell one out.
    EXPECT_EQ(r.result, blocking);
    // A failure is compared by its detail error, a success by its reply.
    if (blocking != 0) {
      EXPECT_EQ(r.detail_code, d.code);
      EXPECT_EQ(r.ssl_error, d.ssl_error);
      EXPECT_EQ(r.sys_error, d.sys_error);
    } else {
      EXPECT_EQ(r.body, std::string(reinterpret_cast<char *>(reply), rsp.len));
      EXPECT_EQ(r.tranlen, rsp.tranlen);
      EXPECT_EQ(r.cmd, rsp.cmd);
    }
    // The whole list is compared, so an extra, missing or reordered line fails as well.
    EXPECT_EQ(comparable(log.entries()), blocking_lines) << log.dump();

    // An engine whose threads keep their lines: the same result, no line.
    ASSERT_EQ(ssl_engine_set_lines(e.get(), 0), 0);
    log.clear();
    const unsigned long long quiet_id = submit(e.get(), a);
    const auto quiet = collect(e.get(), 1);
    ASSERT_EQ(quiet.count(quiet_id), 1u);
    EXPECT_EQ(quiet.at(quiet_id).result, blocking);
    // Turning the lines off must not lose the detail: it still has to arrive in the result.
    EXPECT_EQ(quiet.at(quiet_id).detail_code, r.detail_code);
    EXPECT_TRUE(log.entries().empty()) << log.dump();
  }
  // A null engine is refused with -1.
  EXPECT_EQ(ssl_engine_set_lines(nullptr, 0), -1);
}

// ---- Cancel ---------------------------------------------------------------------

TEST_F(engine_test, CancelEndsAQueuedRequestBeforeItConnects) {
  delay_peer_options o;
  o.what = delay_peer_options::action::silent;
  delay_peer holder(o);
  delay_peer never_reached(delay_peer_options{});
  engine_ptr e = make_engine();
  // One request in flight in the whole engine, so the next one must queue although it goes to
  // another peer.
  ASSERT_EQ(ssl_engine_set_limits(e.get(), 1, 0, 0), 0);
  request_args a;
  a.port = holder.port();
  const unsigned long long running = submit(e.get(), a);
  // Once the peer has the whole request, it surely holds the single place, and the next submit
  // cannot overtake it.
  ASSERT_TRUE(delay_peer::wait_until([&] { return holder.requests() == 1; }));
  a.port = never_reached.port();
  const unsigned long long queued = submit(e.get(), a);
  ssl_engine_stats s{};
  ssl_engine_get_stats(e.get(), &s);
  EXPECT_EQ(s.queued, 1u);
  EXPECT_EQ(ssl_engine_cancel(e.get(), queued), 0);
  // Cancelling again before the result has been taken is no error.
  EXPECT_EQ(ssl_engine_cancel(e.get(), queued), 0) << "still to end";
  auto got = collect(e.get(), 1);
  ASSERT_EQ(got.count(queued), 1u);
  // -16 is the result of a cancelled request; it carries no detail error.
  EXPECT_EQ(got[queued].result, -16);
  EXPECT_EQ(got[queued].detail_code, 0);
  // Its result has been taken, so the id is as unknown to the engine as the made-up one below.
  EXPECT_EQ(ssl_engine_cancel(e.get(), queued), -1) << "finished";
  EXPECT_EQ(ssl_engine_cancel(e.get(), 987654321), -1) << "unknown";
  EXPECT_EQ(never_reached.accepted(), 0);

  // The running one: cut off while it waits for its reply.
  EXPECT_EQ(ssl_engine_cancel(e.get(), running), 0);
  got = collect(e.get(), 1);
  EXPECT_EQ(got[running].result, -16);
  // The peer sees the close, so the cancel ended the connection and not just the engine's record
  // of it.
  EXPECT_TRUE(delay_peer::wait_until([&] { return holder.open() == 0; }));
  EXPECT_EQ(holder.bytes_after_request(), 0);
  ssl_engine_get_stats(e.get(), &s);
  EXPECT_EQ(s.cancelled, 2u);
  EXPECT_EQ(s.in_flight + s.queued, 0u);
}

TEST_F(engine_test, CancelInTheHandshakeAndInTheReplySendsNothingMore) {
  // A plain peer that reads the ClientHello and never answers: the
  // handshake waits.
  delay_peer_options silent;
  silent.what = delay_peer_options::action::silent;
  delay_peer no_handshake(silent);
  // Peers that send the first 16 bytes of the reply and stall.
  delay_peer_options half;
  half.what = delay_peer_options::action::half_reply;
  delay_peer half_plain(half);
  // half_plain was built from its own copy of the options, so it stays plain.
  half.tls = server_ctx();
  delay_peer half_tls(half);

  engine_ptr e = make_engine();
  // mid_way tells when the request has reached the point where it is to be cut. In the handshake
  // that is talked(), which counts the first bytes whatever they are: a ClientHello is no frame,
  // so requests() would not serve.
  struct step {
    const char *name;
    delay_peer *peer;
    unsigned char tls;
    std::function<bool()> mid_way;
  } steps[] = {
      {"handshake", &no_handshake, 1, [&] { return no_handshake.talked() == 1; }},
      {"plain reply", &half_plain, 0, [&] { return half_plain.replies_started() == 1; }},
      {"tls reply", &half_tls, 1, [&] { return half_tls.replies_started() == 1; }},
  };
  // The steps share one engine, so each also shows that the cancel before it left the engine
  // working.
  for (step &st : steps) {
    SCOPED_TRACE(st.name);
    request_args a;
    a.port = st.peer->port();
    a.use_tls = st.tls;
    const unsigned long long id = submit(e.get(), a);
    ASSERT_TRUE(delay_peer::wait_until(st.mid_way));
    ASSERT_EQ(ssl_engine_cancel(e.get(), id), 0);
    auto got = collect(e.get(), 1);
    ASSERT_EQ(got.count(id), 1u);
    EXPECT_EQ(got[id].result, -16);
    // The 16 bytes that may have arrived by now must not show up as a body.
    EXPECT_EQ(got[id].body, "");
    EXPECT_TRUE(delay_peer::wait_until([&] { return st.peer->open() == 0; }));
    EXPECT_EQ(st.peer->bytes_after_request(), 0);
  }
}

// ---- Deadlines and time-outs ---------------------------------------------------

TEST_F(engine_test, DeadlineCountsTheTimeInTheQueue) {
  delay_peer_options o;
  o.what = delay_peer_options::action::silent;
  delay_peer holder(o);
  engine_ptr e = make_engine();
  ASSERT_EQ(ssl_engine_set_limits(e.get(), 1, 0, 0), 0);
  request_args a;
  a.port = holder.port();
  const unsigned long long running = submit(e.get(), a);
  // Its own deadline, then the handle's.
  a.deadline_ms = 300;
  const unsigned long long own = submit(e.get(), a);
  // Set after running was submitted and must not touch it: collect() below expects own and handles
  // to be the first two results.
  ssl_client_set_deadline_ms(client.get(), 400);
  a.deadline_ms = 0;
  const unsigned long long handles = submit(e.get(), a);
  // The single place stays taken by running, so both end in the queue without reaching the peer.
  auto got = collect(e.get(), 2);
  for (const unsigned long long id : {own, handles}) {
    ASSERT_EQ(got.count(id), 1u);
    EXPECT_EQ(got[id].result, -13);
    EXPECT_EQ(got[id].detail_code, 8);
    EXPECT_EQ(got[id].sys_error, platform::error_timed_out());
  }
  // In microseconds: 300 ms is 300000. There is only a lower bound, as a busy machine may end them
  // later.
  EXPECT_GE(got[own].elapsed_us, 300000);
  EXPECT_GE(got[handles].elapsed_us, 400000);
  int queue_lines = 0;
  for (const log_entry &l : log.entries()) {
    // Finding the text at position 0 means that the message starts with it; the measured time
    // after it varies.
    if (l.func == "ssl_engine_submit" &&
        l.message.rfind("deadline passed during queue wait after ", 0) == 0) {
      ++queue_lines;
    }
  }
  EXPECT_EQ(queue_lines, 2);
  EXPECT_EQ(holder.accepted(), 1) << "the late ones never connected";
  // The silent peer would hold it until its 60-second time-out; cancelled, it ends at once and the
  // last collect() takes its result.
  ssl_engine_cancel(e.get(), running);
  collect(e.get(), 1);
}

TEST_F(engine_test, PeerThatStopsReadingIsASendTimeOut) {
  delay_peer_options o;
  o.what = delay_peer_options::action::never_read;
  o.rcvbuf = 4096;
  delay_peer peer(o);
  engine_ptr e = make_engine();
  request_args a;
  a.port = peer.port();
  // 8 MiB against a receive buffer of 4096 bytes that nobody empties: more than the two sockets
  // are expected to take in, so the send stalls.
  a.body.assign(8 << 20, 'x');
  a.timeout_ms = 300;
  const unsigned long long id = submit(e.get(), a);
  auto got = collect(e.get(), 1);
  // -3 here stands for a send that ran into its time-out, and detail code 8 goes with it.
  EXPECT_EQ(got[id].result, -3);
  EXPECT_EQ(got[id].detail_code, 8);
  EXPECT_GT(log.count("INFO", "ssl_tcp_client::SendWithTimeOut_SELECT",
                      "quillsec: select error, errno: " +
                          std::to_string(platform::error_timed_out()) + ". time out: 300 ms"),
            0);
}

// ---- Limits -------------------------------------------------------------------------

TEST_F(engine_test, PerPeerLimitHoldsAndOtherPeersPass) {
  delay_peer_options o;
  o.delay_ms = 20;
  delay_peer a_peer(o), b_peer(o);
  engine_ptr e = make_engine();
  // The middle argument is the limit per peer.
  ASSERT_EQ(ssl_engine_set_limits(e.get(), 0, 3, 0), 0);
  request_args a;
  a.port = a_peer.port();
  for (int i = 0; i < 20; ++i) submit(e.get(), a);
  ssl_engine_stats s{};
  ssl_engine_get_stats(e.get(), &s);
  // 20 submitted less the 3 that run. Completed is added because some may have ended by now: with
  // one done, 3 run and 16 wait, which is still 17.
  EXPECT_EQ(s.queued + s.completed, 17u);
  a.port = b_peer.port();
  for (int i = 0; i < 5; ++i) submit(e.get(), a);
  ssl_engine_get_stats(e.get(), &s);
  // Three for each of the two peers. If the first peer's queue held up the second, the requests to
  // b_peer would wait behind it.
  EXPECT_LE(s.in_flight, 6u);
  const auto got = collect(e.get(), 25);
  ASSERT_EQ(got.size(), 25u);
  for (const auto &[id, r] : got) EXPECT_EQ(r.result, 0) << id;
  // Seen from the peer's side, over the whole run and not at one moment.
  EXPECT_LE(a_peer.most_open(), 3);
  EXPECT_LE(b_peer.most_open(), 3);
  // One connection for each request; none is used twice.
  EXPECT_EQ(a_peer.accepted(), 20);
}

// The results by id, for a callback; the request whose user is the gate
// holds its engine thread in the callback until released.
struct callback_gate {
  // Guards all the fields below; test bodies take it through wait().
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, released = false;
  clock::time_point holding_since{};
  std::map<unsigned long long, int> results;

  static void on_result(const ssl_engine_result *r, void *user) {
    auto *g = static_cast<callback_gate *>(user);
    ssl_free_buffer(r->body);
    std::unique_lock lock(g->m);
    // Recorded before the gate closes, so a test that waits for holding finds the result there as
    // well.
    g->results[r->id] = r->result;
    if (r->user == g) {
      g->holding = true;
      g->holding_since = clock::now();
      g->cv.notify_all();
      // The wait lets go of the mutex, so the engine's other threads can still record results. Its
      // 30 seconds keep a failed test from hanging for good.
      g->cv.wait_for(lock, std::chrono::seconds(30), [g] { return g->released; });
    }
    g->cv.notify_all();
  }
  // pred runs with m held, so it may read the fields directly but must not lock m itself.
  bool wait(const std::function<bool()> &pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  }
  void release() {
    std::lock_guard lock(m);
    // Stays set, so a callback that reaches the gate later passes straight through.
    released = true;
    cv.notify_all();
  }
};

TEST_F(engine_test, CancelInThePeerQueueEndsAfterThePeerHasGone) {
  // A request cancelled in its peer's queue ends later on its own thread;
  // meanwhile the peer's running request ends on another thread, and with
  // it the peer's last use.
  delay_peer_options o;
  o.what = delay_peer_options::action::silent;
  delay_peer held(o);
  delay_peer answering(delay_peer_options{});
  engine_ptr e = make_engine(2);
  // One place per peer: the second request to held must wait in that peer's queue.
  ASSERT_EQ(ssl_engine_set_limits(e.get(), 0, 1, 0), 0);
  callback_gate g;
  ASSERT_EQ(ssl_engine_set_callback(e.get(), callback_gate::on_result, &g), 0);
  request_args a;
  a.port = answering.port();
  a.user = &g;
  const unsigned long long blocker = submit(e.get(), a);  // thread 1, held in the callback
  // From here on the thread that runs the callback can end none of its other requests.
  ASSERT_TRUE(g.wait([&] { return g.holding; }));
  a.port = held.port();
  a.user = nullptr;
  const unsigned long long running = submit(e.get(), a);  // thread 2
  ASSERT_TRUE(delay_peer::wait_until([&] { return held.requests() == 1; }));
  const unsigned long long queued = submit(e.get(), a);  // thread 1, behind it
  ssl_engine_stats s{};
  ssl_engine_get_stats(e.get(), &s);
  EXPECT_EQ(s.queued, 1u);
  // Accepted now, but it cannot end yet, since its thread is still held in the callback.
  EXPECT_EQ(ssl_engine_cancel(e.get(), queued), 0);
  EXPECT_EQ(ssl_engine_cancel(e.get(), running), 0);
  // The order is the point: the peer's last running request is gone before the gate opens and the
  // queued one is ended.
  EXPECT_TRUE(g.wait([&] { return g.results.count(running) == 1; }));
  g.release();
  // Three were submitted, so after this no callback writes to results, and the checks below read
  // it without the lock.
  ASSERT_TRUE(g.wait([&] { return g.results.size() == 3; }));
  EXPECT_EQ(g.results[blocker], 0);
  EXPECT_EQ(g.results[running], -16);
  EXPECT_EQ(g.results[queued], -16);
  ssl_engine_get_stats(e.get(), &s);
  EXPECT_EQ(s.in_flight + s.queued, 0u);
  EXPECT_EQ(s.cancelled, 2u);
  EXPECT_EQ(held.accepted(), 1) << "the cancelled one never connected";
}

TEST_F(engine_test, SubmitRefusesBadRequestsAndAFullQueue) {
  EXPECT_EQ(ssl_engine_new(nullptr, 1), nullptr);
  EXPECT_EQ(ssl_engine_new(client.get(), -1), nullptr);
  // Just outside the range: both -1 and 65 threads are refused.
  EXPECT_EQ(ssl_engine_new(client.get(), 65), nullptr);
  engine_ptr e = make_engine();
  EXPECT_EQ(ssl_engine_set_limits(e.get(), -1, 0, 0), -1);
  EXPECT_EQ(ssl_engine_set_limits(nullptr, 0, 0, 0), -1);

  ssl_msg req{1, reinterpret_cast<unsigned char *>(const_cast<char *>("x")), 1, 0};
  ssl_msg empty{1, reinterpret_cast<unsigned char *>(const_cast<char *>("x")), 0, 0};
  ssl_engine_request good{};
  good.host = "127.0.0.1";
  good.port = 1;
  good.req = &req;
  // Each row spoils one field of good, so a refusal can be put down to that field.
  struct bad {
    const char *host;
    unsigned int port;
    const ssl_msg *req;
    int deadline_ms;
  } table[] = {{nullptr, 1, &req, 0},       {"", 1, &req, 0},
               {"127.0.0.1", 0, &req, 0},   {"127.0.0.1", 1, nullptr, 0},
               {"127.0.0.1", 1, &empty, 0}, {"127.0.0.1", 1, &req, -1}};
  for (const bad &b : table) {
    ssl_engine_request r = good;
    r.host = b.host;
    r.port = b.port;
    r.req = b.req;
    r.deadline_ms = b.deadline_ms;
    // Cleared for each row, so that the error line of an earlier row cannot satisfy the check.
    log.clear();
    EXPECT_EQ(ssl_engine_submit(e.get(), &r, nullptr), -1);
    EXPECT_TRUE(log.has_error("ssl_engine_submit", "ssl_engine_submit parameter error"));
  }
  EXPECT_EQ(ssl_engine_submit(e.get(), nullptr, nullptr), -1);
  EXPECT_EQ(ssl_engine_submit(nullptr, &good, nullptr), -1);

  delay_peer_options o;
  o.what = delay_peer_options::action::silent;
  delay_peer holder(o);
  // One in flight and two queued: three requests fit, and the fourth is refused.
  ASSERT_EQ(ssl_engine_set_limits(e.get(), 1, 0, 2), 0);
  request_args a;
  a.port = holder.port();
  for (int i = 0; i < 3; ++i) submit(e.get(), a);
  log.clear();
  ssl_engine_request r = good;
  r.port = holder.port();
  EXPECT_EQ(ssl_engine_submit(e.get(), &r, nullptr), -1);
  EXPECT_TRUE(log.has_error("ssl_engine_submit",
                            "ssl_engine_submit failed: 2 requests are queued already"));
  ssl_engine_stats s{};
  ssl_engine_get_stats(e.get(), &s);
  // The refused ones do not count as submitted.
  EXPECT_EQ(s.submitted, 3u);
  EXPECT_EQ(s.in_flight, 1u);
  EXPECT_EQ(s.queued, 2u);
}

// ---- Threads, callback, free --------------------------------------------------------

TEST_F(engine_test, SixteenThreadsSubmitAndCancelWhileTheCallbackRuns) {
  delay_peer_options o;
  o.delay_ms = 5;
  delay_peer peer(o);
  engine_ptr e = make_engine(2);
  // No test assertion runs off the main thread (they are not thread-safe
  // everywhere): the threads count, the main thread checks.
  struct seen {
    std::mutex m;
    std::map<unsigned long long, int> results;
    int twice = 0;
  } s;
  // The engine takes a plain function, so the lambda captures nothing and gets its state through
  // user.
  ASSERT_EQ(ssl_engine_set_callback(
                e.get(),
                [](const ssl_engine_result *r, void *user) {
                  auto *t = static_cast<seen *>(user);
                  ssl_free_buffer(r->body);
                  std::lock_guard lock(t->m);
                  // emplace leaves an existing entry alone and says so, which is how a second
                  // result for an id is counted.
                  if (!t->results.emplace(r->id, r->result).second) ++t->twice;
                },
                &s),
            0);
  // 960 requests in all; each thread tries to cancel every second one, 30 of its 60.
  constexpr int threads = 16, each = 60;
  std::mutex m;
  std::set<unsigned long long> cancelled, submitted;
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string text = "from thread " + std::to_string(t);
      ssl_msg req{7, reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
                  static_cast<int>(text.size()), 0};
      ssl_engine_request r{};
      r.host = "127.0.0.1";
      r.port = peer.port();
      r.req = &req;
      r.timeout_ms = 60000;
      for (int i = 0; i < each; ++i) {
        unsigned long long id = 0;
        if (ssl_engine_submit(e.get(), &r, &id) != 0) {
          refused.fetch_add(1);
          continue;
        }
        // A cancel that returns 0 is taken as a promise: the result must then be -16. A request
        // that ended before its cancel gives -1 and has to count as a success.
        const bool cut = i % 2 == 0 && ssl_engine_cancel(e.get(), id) == 0;
        std::lock_guard lock(m);
        submitted.insert(id);
        if (cut) cancelled.insert(id);
      }
    });
  }
  for (std::thread &w : workers) w.join();
  EXPECT_EQ(refused.load(), 0);
  // submitted is read without m: its writers have been joined. The results still arrive from
  // engine threads, hence s.m.
  const bool all = delay_peer::wait_until([&] {
    std::lock_guard lock(s.m);
    return s.results.size() == submitted.size();
  });
  // Names the ids without a result, with a "c" after those whose cancel was accepted, next to the
  // engine's and the peer's counts, to show where they got stuck.
  if (!all) {
    ssl_engine_stats st{};
    ssl_engine_get_stats(e.get(), &st);
    std::lock_guard lock(s.m);
    std::string missing;
    for (const unsigned long long id : submitted) {
      if (s.results.count(id) == 0) {
        missing += " " + std::to_string(id) + (cancelled.count(id) != 0 ? "c" : "");
      }
    }
    ADD_FAILURE() << "missing:" << missing << " stats: submitted " << st.submitted << " completed "
                  << st.completed << " cancelled " << st.cancelled << " failed " << st.failed
                  << " in flight " << st.in_flight << " queued " << st.queued << " peer requests "
                  << peer.requests() << " replies " << peer.replies() << " open " << peer.open();
    return;
  }
  std::lock_guard lock(s.m);
  EXPECT_EQ(s.twice, 0);
  for (const unsigned long long id : submitted) {
    ASSERT_EQ(s.results.count(id), 1u) << id;
    EXPECT_EQ(s.results[id], cancelled.count(id) != 0 ? -16 : 0) << id;
  }
  ssl_engine_stats st{};
  ssl_engine_get_stats(e.get(), &st);
  // Each request is in exactly one of the two counts, whichever way the race between reply and
  // cancel went.
  EXPECT_EQ(st.completed + st.cancelled, submitted.size());
  EXPECT_EQ(st.cancelled, cancelled.size());
  EXPECT_EQ(st.failed, 0u);
  ssl_engine_result none[1];
  EXPECT_EQ(ssl_engine_poll(e.get(), none, 1, 0), 0) << "a result went to poll too";
}

TEST_F(engine_test, FreeWithRequestsInFlightCallsNoCallbackAfterItReturns) {
  delay_peer_options o;
  o.what = delay_peer_options::action::silent;
  delay_peer peer(o);
  delay_peer answering(delay_peer_options{});
  for (const bool with_callback : {true, false}) {
    SCOPED_TRACE(with_callback ? "callback" : "poll");
    // A bare handle, since the moment of the free is what is tested. calls is declared inside the
    // round and must still exist when the free returns.
    hssl_engine e = ssl_engine_new(client.get(), 2);
    ASSERT_NE(e, nullptr);
    std::atomic<int> calls{0};
    if (with_callback) {
      ssl_engine_set_callback(
          e,
          [](const ssl_engine_result *r, void *user) {
            ssl_free_buffer(r->body);
            static_cast<std::atomic<int> *>(user)->fetch_add(1);
          },
          &calls);
    }
    // With 100 in flight, 200 of the 300 below are still queued at the free, so it has to deal
    // with both kinds.
    ASSERT_EQ(ssl_engine_set_limits(e, 100, 0, 0), 0);
    request_args a;
    // Without a callback, a finished result waits for poll and is freed
    // with the engine.
    if (!with_callback) {
      a.port = answering.port();
      submit(e, a);
      ASSERT_TRUE(delay_peer::wait_until([&] {
        ssl_engine_stats s{};
        ssl_engine_get_stats(e, &s);
        return s.completed == 1;
      }));
    }
    a.port = peer.port();
    // The peer serves both rounds, so its count is compared with where this round began.
    const int before = peer.requests();
    for (int i = 0; i < 300; ++i) submit(e, a);
    ASSERT_TRUE(delay_peer::wait_until([&] { return peer.requests() == before + 100; }));
    ssl_engine_free(e);
    const int after = calls.load();
    // The unfinished requests are dropped without a callback, during the free as well as after it.
    EXPECT_EQ(after, 0);
    EXPECT_TRUE(delay_peer::wait_until([&] { return peer.open() == 0; }));
    // Looked at again once the connections have closed, which leaves time for a late callback to
    // show.
    EXPECT_EQ(calls.load(), after);
  }
}

TEST_F(engine_test, FreeWhileAnotherThreadEndsARequestOfAFreedPeerQueue) {
  // Free stops the threads one after the other. The second is held in a
  // callback while the first frees its requests, a queued one among them;
  // then its own running request times out, which lets the next waiting
  // one of its peer in.
  delay_peer_options o;
  o.what = delay_peer_options::action::silent;
  delay_peer held(o), other(o);
  delay_peer answering(delay_peer_options{});
  hssl_engine e = ssl_engine_new(client.get(), 2);
  ASSERT_NE(e, nullptr);
  // One place per peer, so the second request to held waits until the first has ended.
  ASSERT_EQ(ssl_engine_set_limits(e, 0, 1, 0), 0);
  callback_gate g;
  ASSERT_EQ(ssl_engine_set_callback(e, callback_gate::on_result, &g), 0);
  request_args a;
  a.port = answering.port();
  const unsigned long long first = submit(e, a);  // thread 1: its slot is free again
  ASSERT_TRUE(g.wait([&] { return g.results.count(first) == 1; }));
  constexpr int timeout_ms = 300;
  a.port = held.port();
  a.timeout_ms = timeout_ms;
  submit(e, a);  // thread 2: holds the peer's place
  ASSERT_TRUE(delay_peer::wait_until([&] { return held.requests() == 1; }));
  // The short time-out was for the running request alone; the queued one must not end by itself.
  a.timeout_ms = 60000;
  submit(e, a);  // thread 1: first in its slots, waits for the peer's place
  a.port = answering.port();
  a.user = &g;
  submit(e, a);  // thread 2: held in the callback
  ASSERT_TRUE(g.wait([&] { return g.holding; }));
  a.port = other.port();
  a.user = nullptr;
  submit(e, a);  // thread 1: after the queued one in its slots
  ASSERT_TRUE(delay_peer::wait_until([&] { return other.requests() == 1; }));
  ssl_engine_stats s{};
  ssl_engine_get_stats(e, &s);
  // The running request to held and the one to other. The one in the callback has its result and
  // no longer counts.
  EXPECT_EQ(s.in_flight, 2u);
  EXPECT_EQ(s.queued, 1u);

  // Once thread 1 has freed its requests (its connection to other closes
  // last; a free that frees them only once every thread has ended gives
  // no sign, hence the shorter wait) and thread 2's running request has
  // passed its time-out, thread 2 goes on.
  std::atomic<bool> freeing{false};
  // ssl_engine_free does not return while a callback is held, so the gate has to be opened from
  // another thread.
  std::thread releaser([&] {
    delay_peer::wait_until([&] { return freeing.load(); });
    delay_peer::wait_until([&] { return other.open() == 0; }, 2000);
    clock::time_point since;
    {
      std::lock_guard lock(g.m);
      // Copied under the lock because the callback writes it, and then used without it, so that
      // the sleep does not block release().
      since = g.holding_since;
    }
    // The timed request reached its peer before the callback began to hold, so 350 ms after that
    // its 300 ms are over.
    std::this_thread::sleep_until(since + std::chrono::milliseconds(timeout_ms + 50));
    g.release();
  });
  freeing = true;
  ssl_engine_free(e);
  releaser.join();
  EXPECT_TRUE(delay_peer::wait_until([&] { return other.open() + held.open() == 0; }));
}

// ---- Poll and the wait handle -------------------------------------------------------

bool signalled(intptr_t h) {
#if defined(_WIN32)
  return WaitForSingleObject(reinterpret_cast<HANDLE>(h), 0) == WAIT_OBJECT_0;
#else
  // A time-out of 0 looks without waiting, so a test can also check that the handle is not
  // signalled.
  pollfd p{static_cast<int>(h), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
#endif
}

bool wait_signalled(intptr_t h, int timeout_ms) {
#if defined(_WIN32)
  return WaitForSingleObject(reinterpret_cast<HANDLE>(h), static_cast<DWORD>(timeout_ms)) ==
         WAIT_OBJECT_0;
#else
  pollfd p{static_cast<int>(h), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
#endif
}

TEST_F(engine_test, WaitHandleIsSignalledWhileResultsWait) {
  delay_peer peer(delay_peer_options{});
  engine_ptr e = make_engine();
  EXPECT_EQ(ssl_engine_wait_handle(nullptr), -1);
  const intptr_t h = ssl_engine_wait_handle(e.get());
  ASSERT_NE(h, -1);
  // A new engine has no results, so its handle must start out quiet.
  EXPECT_FALSE(signalled(h));
  ssl_engine_result r[4];
  EXPECT_EQ(ssl_engine_poll(e.get(), r, 4, 0), 0);
  // No array, or no room in it, is an error (-1), unlike an empty engine, which gives 0.
  EXPECT_EQ(ssl_engine_poll(e.get(), nullptr, 4, 0), -1);
  EXPECT_EQ(ssl_engine_poll(e.get(), r, 0, 0), -1);

  request_args a;
  a.port = peer.port();
  int marker = 0;
  // The address itself is the mark: it has to come back in user unchanged.
  a.user = &marker;
  const unsigned long long first = submit(e.get(), a);
  const unsigned long long second = submit(e.get(), a);
  ASSERT_TRUE(wait_signalled(h, 30000));
  // Waits for both, as the handle may be signalled after the first. Otherwise the check after the
  // first poll would depend on timing.
  ASSERT_TRUE(delay_peer::wait_until([&] {
    ssl_engine_stats s{};
    ssl_engine_get_stats(e.get(), &s);
    return s.completed == 2;
  }));
  // Both in, taken one at a time: signalled until the last is taken.
  std::set<unsigned long long> ids;
  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      EXPECT_TRUE(signalled(h)) << "one result still waits";
    }
    // Room for one, so the second result has to stay in the engine.
    ASSERT_EQ(ssl_engine_poll(e.get(), r, 1, 30000), 1);
    ids.insert(r[0].id);
    EXPECT_EQ(r[0].user, &marker);
    ssl_free_buffer(r[0].body);
  }
  EXPECT_EQ(ids, (std::set<unsigned long long>{first, second}));
  EXPECT_FALSE(signalled(h));
}

// ---- Name lookups -------------------------------------------------------------------

std::atomic<int> resolver_calls{0};
// Keeps gated_resolver from answering until a test sets it.
std::atomic<bool> resolver_go{false};

int gated_resolver(const char *, std::uint16_t port, std::vector<platform::address> &out) {
  resolver_calls.fetch_add(1);
  const auto end = clock::now() + std::chrono::seconds(30);
  while (!resolver_go.load() && clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform::address a{};
  platform::make_address(platform::family::ipv4, "127.0.0.1", port, a);
  out.push_back(a);
  return 0;
}

int failing_resolver(const char *, std::uint16_t, std::vector<platform::address> &) {
  return platform::resolve_error_memory();
}

TEST_F(engine_test, OneNameLookupServesEveryRequestForTheName) {
  delay_peer peer(delay_peer_options{});
  engine_ptr e = make_engine();
  // Both are globals, so a repeated run would otherwise start with the last run's values.
  resolver_calls = 0;
  resolver_go = false;
  testing::set_resolver(gated_resolver);
  request_args a;
  a.host = "device.test";
  a.port = peer.port();
  for (int i = 0; i < 50; ++i) submit(e.get(), a);
  ASSERT_TRUE(delay_peer::wait_until([] { return resolver_calls.load() == 1; }));
  // Opened after all 50 were submitted, so the one lookup was still running when they came and
  // they had to share it.
  resolver_go = true;
  auto got = collect(e.get(), 50);
  ASSERT_EQ(got.size(), 50u);
  for (const auto &[id, r] : got) EXPECT_EQ(r.result, 0) << id;
  EXPECT_EQ(resolver_calls.load(), 1);

  testing::set_resolver(failing_resolver);
  log.clear();
  // The same name again, once the first 50 have ended: the failure shows that it is looked up anew
  // and the earlier answer is not kept.
  const unsigned long long id = submit(e.get(), a);
  got = collect(e.get(), 1);
  // Taken out before the checks, so that the tests after this one do not get it.
  testing::set_resolver(nullptr);
  EXPECT_EQ(got[id].result, -2);
  EXPECT_EQ(got[id].detail_code, 59);
  EXPECT_EQ(got[id].sys_error, platform::resolve_error_memory());
}

// ---- Descriptors ----------------------------------------------------------------------

#if !defined(_WIN32)
// The descriptor cases run in a process of their own (engine_child), under a
// low descriptor limit; its exit status is 0 when every check there held.
int run_child(const char *what, std::uint16_t port) {
  const command_result r = run_command({ENGINE_CHILD, what, std::to_string(port)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code;
}

TEST_F(engine_test, RunningOutOfDescriptorsFailsOnlyTheRequestsThatHitIt) {
  delay_peer_options o;
  // Keeps each connection open for a while, so that the child's 40 requests use up the 10
  // descriptors it left free.
  o.delay_ms = 100;
  delay_peer peer(o);
  run_child("run-out", peer.port());
}

TEST_F(engine_test, NewEngineWithoutDescriptorsForItsPollersFails) {
  // This case sends no request, so it needs no peer, and the port is not used.
  run_child("no-poller", 0);
}

TEST_F(engine_test, InFlightLimitLeavesDescriptorsFree) {
  delay_peer_options o;
  // Far more than the 200 requests the child submits, so none ends while it reads the engine's
  // counts.
  o.answer_after = 1000000;  // holds every request
  delay_peer peer(o);
  run_child("cap", peer.port());
}
#endif

}  // namespace
}  // namespace quillsec::test
