// The client handle's session cache: which session a peer gets, how long it
// stays, and the bounds. Sessions are made in memory here; resumption with
// a real server is in the handle's end-to-end tests.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "client/session_cache.h"

namespace quillsec::test {
namespace {

// A cipher for made-up sessions (a session without one cannot be stored).
const SSL_CIPHER *some_cipher() {
  static SSL_CTX *ctx = SSL_CTX_new(TLS_method());  // kept for the process
  return sk_SSL_CIPHER_value(SSL_CTX_get_ciphers(ctx), 0);
}

// A resumable session of the version, told apart by its id byte.
session_ptr session(int version, unsigned char id, long lifetime_s = 7200) {
  session_ptr s(SSL_SESSION_new());
  const unsigned char bytes[8] = {id, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(SSL_SESSION_set1_id(s.get(), bytes, sizeof bytes), 1);
  EXPECT_EQ(SSL_SESSION_set_protocol_version(s.get(), version), 1);
  SSL_SESSION_set_timeout(s.get(), lifetime_s);
  const unsigned char master[48] = {id};
  EXPECT_EQ(SSL_SESSION_set1_master_key(s.get(), master, sizeof master), 1);
  EXPECT_EQ(SSL_SESSION_set_cipher(s.get(), some_cipher()), 1);
  return s;
}

unsigned char id_of(const SSL_SESSION *s) {
  unsigned int n = 0;
  const unsigned char *id = SSL_SESSION_get_id(s, &n);
  return n > 0 ? id[0] : 0;
}

// Each taker gets a copy of its own: connections that resume at once never
// share one object, and none is the object a connection handed in.
TEST(session_cache, Tls12SessionServesManyAndIsReplacedByANewerOne) {
  session_cache c;
  const std::string k = session_cache::key("127.0.0.1", 443, "device.test");
  session_ptr handed = session(TLS1_2_VERSION, 1);
  ASSERT_EQ(SSL_SESSION_up_ref(handed.get()), 1);
  const session_ptr original(handed.get());  // kept alive, as its connection would
  c.put(k, 0, std::move(handed));
  std::vector<session_ptr> taken;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(c.take(k, 0));
    ASSERT_NE(taken.back(), nullptr);
    EXPECT_EQ(id_of(taken.back().get()), 1);
    EXPECT_NE(taken.back().get(), original.get());
    for (int j = 0; j < i; ++j) EXPECT_NE(taken[j].get(), taken.back().get());
  }
  for (int i = 0; i < 3; ++i) c.finish(k);
  c.put(k, 0, session(TLS1_2_VERSION, 2));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(id_of(c.take(k, 0).get()), 2);
}

TEST(session_cache, Tls13TicketsAreUsedOnceNewestFirst) {
  session_cache c;
  const std::string k = session_cache::key("::1", 8443, "::1");
  for (unsigned char i = 1; i <= 6; ++i) c.put(k, 0, session(TLS1_3_VERSION, i));
  EXPECT_EQ(c.size(), session_cache::min_tickets_per_peer);
  for (unsigned char want = 6; want >= 3; --want) {
    auto s = c.take(k, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(id_of(s.get()), want);
  }
  EXPECT_EQ(c.take(k, 0), nullptr);
}

// A peer keeps as many tickets as its requests have been in flight at once,
// so that each finds one, within the bounds; the most stays once they end.
TEST(session_cache, TicketsForEveryRequestInFlight) {
  session_cache c;
  const std::string k = session_cache::key("127.0.0.1", 443, "");
  struct row {
    std::size_t in_flight, kept;
  };
  for (const row r :
       {row{10, 10}, row{2, session_cache::min_tickets_per_peer},
        row{session_cache::max_tickets_per_peer + 10, session_cache::max_tickets_per_peer}}) {
    c.clear(0);
    for (std::size_t i = 0; i < r.in_flight; ++i) EXPECT_EQ(c.take(k, 0), nullptr);
    for (unsigned i = 0; i < r.in_flight + 5; ++i) {
      c.put(k, 0, session(TLS1_3_VERSION, static_cast<unsigned char>(i)));
    }
    EXPECT_EQ(c.size(), r.kept) << r.in_flight;
    for (std::size_t i = 0; i < r.in_flight; ++i) c.finish(k);
    c.put(k, 0, session(TLS1_3_VERSION, 1));
    EXPECT_EQ(c.size(), r.kept) << r.in_flight;
    // Every request in flight gets a ticket of its own, newest first.
    for (std::size_t i = 0; i < r.kept; ++i) EXPECT_NE(c.take(k, 0), nullptr);
    EXPECT_EQ(c.take(k, 0), nullptr);
  }
}

TEST(session_cache, KeysGenerationsAndDropsKeepPeersApart) {
  session_cache c;
  const std::string a = session_cache::key("127.0.0.1", 1000, "a.test");
  // Another port, address or name is another peer.
  for (const std::string &other :
       {session_cache::key("127.0.0.1", 1001, "a.test"), session_cache::key("::1", 1000, "a.test"),
        session_cache::key("127.0.0.1", 1000, "b.test")}) {
    EXPECT_NE(a, other);
  }
  c.put(a, 0, session(TLS1_2_VERSION, 1));
  EXPECT_EQ(c.take(session_cache::key("127.0.0.1", 1000, "b.test"), 0), nullptr);
  EXPECT_EQ(c.take(a, 1), nullptr);  // another generation of settings

  c.drop(a);
  EXPECT_EQ(c.take(a, 0), nullptr);

  c.put(a, 0, session(TLS1_2_VERSION, 1));
  c.clear(5);
  EXPECT_EQ(c.size(), 0u);
  c.put(a, 0, session(TLS1_2_VERSION, 1));  // from a request under older settings
  EXPECT_EQ(c.size(), 0u);
  c.put(a, 5, session(TLS1_2_VERSION, 1));
  EXPECT_NE(c.take(a, 5), nullptr);
}

TEST(session_cache, RefusesWhatCannotBeResumed) {
  session_cache c;
  c.put("k", 0, nullptr);
  c.put("k", 0, session_ptr(SSL_SESSION_new()));  // no id, no ticket
  EXPECT_EQ(c.size(), 0u);
}

TEST(session_cache, BoundedInPeersAndAge) {
  // An age bound far beyond the test, so that only the peer bound acts
  // however slowly the puts run.
  session_cache c(3, std::chrono::seconds(3600));
  for (unsigned char i = 0; i < 5; ++i) {
    c.put(session_cache::key("127.0.0.1", 100u + i, ""), 0, session(TLS1_2_VERSION, i));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct store times
  }
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.take(session_cache::key("127.0.0.1", 100, ""), 0), nullptr);  // the oldest went
  EXPECT_NE(c.take(session_cache::key("127.0.0.1", 104, ""), 0), nullptr);

  // The session's own lifetime, when shorter than the cache's bound, wins.
  session_cache d(8, std::chrono::seconds(3600));
  d.put("short", 0, session(TLS1_2_VERSION, 1, 1));
  d.put("long", 0, session(TLS1_2_VERSION, 2, 3600));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(d.take("short", 0), nullptr);
  EXPECT_NE(d.take("long", 0), nullptr);
  session_cache e(8, std::chrono::seconds(1));
  e.put("x", 0, session(TLS1_2_VERSION, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(e.take("x", 0), nullptr);  // older than the cache's bound
}

TEST(session_cache, ConcurrentUse) {
  session_cache c(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string k = session_cache::key("127.0.0.1", static_cast<unsigned>(i % 10), "");
        c.put(k, 0,
              session(i % 2 ? TLS1_3_VERSION : TLS1_2_VERSION, static_cast<unsigned char>(t)));
        c.finish(k, c.take(k, 0));
        if (i % 97 == 0) c.drop(k);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_LE(c.size(), 8u * session_cache::max_tickets_per_peer);
}

}  // namespace
}  // namespace quillsec::test
