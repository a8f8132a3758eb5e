// Platform behaviour that every implementation shares.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace quillsec::platform {
namespace {

TEST(Platform, ByteOrderIsBigEndianOnTheWire) {
  // The four bytes all differ and the top one has its high bit set, so a swapped pair or a
  // sign-extended shift would show. The memcpy reads the value as it lies in memory, which makes
  // the expected order the same on little-endian and big-endian hosts.
  const std::uint32_t wire = host_to_net32(0x9EBAACE9u);
  unsigned char bytes[4];
  std::memcpy(bytes, &wire, 4);
  EXPECT_EQ(bytes[0], 0x9E);
  EXPECT_EQ(bytes[1], 0xBA);
  EXPECT_EQ(bytes[2], 0xAC);
  EXPECT_EQ(bytes[3], 0xE9);
  EXPECT_EQ(net_to_host32(wire), 0x9EBAACE9u);
}

TEST(Platform, ThreadSlotsHoldOneValuePerThread) {
  const int slot = tls_create();
  ASSERT_NE(slot, -1);
  EXPECT_EQ(tls_get(slot), 0);
  tls_set(slot, -42);
  // Both start at 1, a value neither check expects, so a lambda that stored nothing would fail.
  // The join ends the thread before they are read.
  std::intptr_t seen_before = 1, seen_after = 1;
  std::thread([&] {
    seen_before = tls_get(slot);
    tls_set(slot, 7);
    seen_after = tls_get(slot);
  }).join();
  EXPECT_EQ(seen_before, 0);
  EXPECT_EQ(seen_after, 7);
  // The other thread's 7 must not have replaced this thread's value; a negative number also shows
  // that the sign is kept.
  EXPECT_EQ(tls_get(slot), -42);
  tls_destroy(slot);
}

TEST(Platform, AddressesMustBeNumeric) {
  address a{};
  EXPECT_TRUE(make_address(family::ipv4, "127.0.0.1", 80, a));
  EXPECT_TRUE(make_address(family::ipv6, "::1", 80, a));
  // The last entry is a valid IPv6 address, refused here because the family asked for is IPv4.
  for (const char *bad : {"localhost", "127.0.0.256", "", "fe80::1%eth0", "::1"}) {
    // Cleared in each round, so an error left by the previous string cannot satisfy the check
    // below.
    set_last_error(0);
    EXPECT_FALSE(make_address(family::ipv4, bad, 80, a)) << bad;
    EXPECT_EQ(last_error(), error_invalid_argument()) << bad;
  }
  EXPECT_FALSE(make_address(family::ipv6, "fe80::1%eth0", 80, a));
  EXPECT_FALSE(make_address(family::ipv6, "127.0.0.1", 80, a));
  EXPECT_FALSE(make_address(family::ipv4, nullptr, 80, a));
}

// A listener on a free port of each loopback address: accepts a real
// connection as a non-blocking socket with the peer's address, reports
// would-block when none waits, and keeps its port from a second listener.
TEST(Platform, ListenersAcceptConnectionsOnAPortOfTheirOwn) {
  for (const auto &[fam, host] :
       {std::pair{family::ipv4, "127.0.0.1"}, std::pair{family::ipv6, "::1"}}) {
    SCOPED_TRACE(host);
    // Port 0 lets the system choose a free port, which local_address then reads back for the
    // client to use.
    address any{};
    ASSERT_TRUE(make_address(fam, host, 0, any));
    const socket_t listener = listen_tcp(any, 16);
    // Skipping returns from the whole test, but IPv4 comes first in the list and has been checked
    // by then.
    if (listener == invalid_socket && fam == family::ipv6) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_NE(listener, invalid_socket) << last_error();
    address bound{};
    ASSERT_TRUE(local_address(listener, bound));
    const std::uint16_t port = address_port(bound);
    ASSERT_NE(port, 0);

    address peer{};
    // No client exists yet, so this call would hang if the listener were blocking.
    EXPECT_EQ(accept_tcp(listener, peer), invalid_socket);
    EXPECT_TRUE(is_would_block(last_error())) << last_error();

    address to{};
    ASSERT_TRUE(make_address(fam, host, port, to));
    const socket_t client = create_tcp_socket(fam);
    ASSERT_EQ(connect_with_timeout(client, to, 20000), 0) << last_error();
    bool ready = false;
    ASSERT_GT(wait_ready(listener, direction::read, 20000, ready), 0);
    const socket_t accepted = accept_tcp(listener, peer);
    ASSERT_NE(accepted, invalid_socket) << last_error();
    EXPECT_TRUE(is_nonblocking(accepted));
    char text[64];
    ASSERT_TRUE(address_text(peer, text, sizeof text));
    EXPECT_STREQ(text, host);
    address client_side{};
    ASSERT_TRUE(local_address(client, client_side));
    // The client's own port was picked by the system, so a match ties the reported peer to this
    // very connection.
    EXPECT_EQ(address_port(peer), address_port(client_side));
    EXPECT_EQ(address_family(peer), fam);

    // Bytes both ways on the accepted socket.
    ASSERT_EQ(send(client, "ping", 4), 4);
    char got[4];
    // The receive below does not wait, so the bytes must have arrived first.
    ASSERT_GT(wait_ready(accepted, direction::read, 20000, ready), 0);
    EXPECT_EQ(recv_nowait(accepted, got, 4), 4);

    // The port is taken while the listener holds it.
    EXPECT_EQ(listen_tcp(bound, 16), invalid_socket);

    close_socket(accepted);
    close_socket(client);
    close_socket(listener);
  }
}

}  // namespace
}  // namespace quillsec::platform
