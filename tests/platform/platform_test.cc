// Platform behaviour that every implementation shares.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace quillsec::platform {
namespace {

TEST(Platform, ByteOrderIsBigEndianOnTheWire) {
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
  std::intptr_t seen_before = 1, seen_after = 1;
  std::thread([&] {
    seen_before = tls_get(slot);
    tls_set(slot, 7);
    seen_after = tls_get(slot);
  }).join();
  EXPECT_EQ(seen_before, 0);
  EXPECT_EQ(seen_after, 7);
  EXPECT_EQ(tls_get(slot), -42);
  tls_destroy(slot);
}

TEST(Platform, AddressesMustBeNumeric) {
  address a{};
  EXPECT_TRUE(make_address(family::ipv4, "127.0.0.1", 80, a));
  EXPECT_TRUE(make_address(family::ipv6, "::1", 80, a));
  for (const char *bad : {"localhost", "127.0.0.256", "", "fe80::1%eth0", "::1"}) {
    set_last_error(0);
    EXPECT_FALSE(make_address(family::ipv4, bad, 80, a)) << bad;
    EXPECT_EQ(last_error(), error_invalid_argument()) << bad;
  }
  EXPECT_FALSE(make_address(family::ipv6, "fe80::1%eth0", 80, a));
  EXPECT_FALSE(make_address(family::ipv6, "127.0.0.1", 80, a));
  EXPECT_FALSE(make_address(family::ipv4, nullptr, 80, a));
}

}  // namespace
}  // namespace quillsec::platform
