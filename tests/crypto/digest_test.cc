// ssl_md5_digest against RFC 1321 and the openssl command; ssl_generate_key.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "crypto/digest.h"
#include "quillsec.h"
#include "support/log_capture.h"
#include "support/run_command.h"

namespace {

using quillsec::test::log_capture;
using quillsec::test::run_command;

std::string md5_of(const std::string &s, int *rc = nullptr) {
  char hex[64];
  std::memset(hex, 'X', sizeof hex);
  int hex_len = -7;
  const int r = ssl_md5_digest(reinterpret_cast<const unsigned char *>(s.data()),
                               static_cast<int>(s.size()), hex, &hex_len);
  if (rc != nullptr) *rc = r;
  if (r != 0) return "";
  EXPECT_EQ(hex_len, 32);
  EXPECT_EQ(hex[32], '\0');
  EXPECT_EQ(hex[33], 'X') << "nothing written beyond the 33 bytes";
  return std::string(hex, 32);
}

TEST(Md5Digest, Rfc1321Suite) {
  // The RFC's suite but for the empty string, which is a parameter error.
  const struct {
    const char *in, *hex;
  } cases[] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) EXPECT_EQ(md5_of(c.in), c.hex) << c.in;
}

TEST(Md5Digest, AgreesWithTheOpensslCommand) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>((i * 131) >> 3);
  const auto theirs = run_command({"openssl", "dgst", "-md5", "-r"}, data);
  ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
  EXPECT_EQ(md5_of(data), theirs.out.substr(0, 32));
}

TEST(Md5Digest, ParameterErrorsTouchNothing) {
  const unsigned char data[3] = {'a', 'b', 'c'};
  char hex[40];
  int hex_len = -7;
  const struct {
    const unsigned char *data;
    int len;
    char *hex;
    int *hex_len;
  } cases[] = {{nullptr, 3, hex, &hex_len},  {data, 0, hex, &hex_len},
               {data, -1, hex, &hex_len},    {data, INT_MIN, hex, &hex_len},
               {data, 3, nullptr, &hex_len}, {data, 3, hex, nullptr}};
  for (const auto &c : cases) {
    log_capture log;
    std::memset(hex, 'X', sizeof hex);
    EXPECT_EQ(ssl_md5_digest(c.data, c.len, c.hex, c.hex_len), -1);
    EXPECT_EQ(hex_len, -7);
    EXPECT_EQ(std::string(hex, sizeof hex), std::string(sizeof hex, 'X'));
    EXPECT_EQ(log.count("ERROR", "ssl_md5_digest", "ssl_md5_digest parameter error"), 1)
        << log.dump();
  }
}

TEST(Md5Digest, InternalCoreMatches) {
  char hex[33];
  ASSERT_EQ(quillsec::crypto::md5_hex(reinterpret_cast<const unsigned char *>("abc"), 3, hex), 0);
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(GenerateKey, AcceptsOneTo255) {
  unsigned char buf[300];
  for (int len : {1, 16, 255}) {
    log_capture log;
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(ssl_generate_key(buf, len), 0) << len;
    EXPECT_EQ(buf[len], 0) << "only len bytes are written";
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
  // Two draws of 32 bytes differ (a chance of 2^-256 that they would not).
  unsigned char a[32], b[32];
  ASSERT_EQ(ssl_generate_key(a, 32), 0);
  ASSERT_EQ(ssl_generate_key(b, 32), 0);
  EXPECT_NE(std::memcmp(a, b, 32), 0);
}

TEST(GenerateKey, RejectsOtherLengthsAndNull) {
  unsigned char buf[300] = {};
  for (int len : {0, 256, -1, INT_MIN, INT_MAX}) {
    log_capture log;
    EXPECT_EQ(ssl_generate_key(buf, len), -1) << len;
    EXPECT_TRUE(log.has_error("ssl_generate_key", "ssl_generate_key parameter error"))
        << log.dump();
  }
  log_capture log;
  EXPECT_EQ(ssl_generate_key(nullptr, 16), -1);
  EXPECT_TRUE(log.has_error("ssl_generate_key", "ssl_generate_key parameter error"));
  for (unsigned char c : buf) ASSERT_EQ(c, 0);
}

}  // namespace
