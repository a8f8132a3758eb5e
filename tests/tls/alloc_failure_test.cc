// ssl_connect when OpenSSL runs out of memory at each allocation in turn:
// every failure is one of the recorded ones, nothing leaks (under the
// sanitizers) and a shortage passes without lasting harm.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdlib>
#include <string>

#include "quillsec.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace quillsec::test {
namespace {

// OpenSSL's allocations on this thread fail from the fail_at-th on (counted
// from 0) while fail_at is set; other threads are not touched.
thread_local long fail_at = -1;
thread_local long count = 0;

bool refuse() {
  return fail_at >= 0 && count++ >= fail_at;
}
void *test_malloc(std::size_t n, const char *, int) {
  return refuse() ? nullptr : std::malloc(n);
}
void *test_realloc(void *p, std::size_t n, const char *, int) {
  return refuse() ? nullptr : std::realloc(p, n);
}
void test_free(void *p, const char *, int) {
  std::free(p);
}

TEST(SslConnectOutOfMemory, EveryFailureIsRecordedAndPasses) {
  if (CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free) != 1) {
    GTEST_SKIP() << "OpenSSL allocated before the test could count";
  }
  ssl_init();
  hssl_ctx ctx = ssl_create(0);
  ASSERT_NE(ctx, nullptr);
  // One handshake first: OpenSSL's own one-time set-up, which remembers a
  // failure for good, is then behind us and the sweep sees the library's
  // paths.
  {
    tcp_pair pair = make_tcp_pair();
    pair.server.reset();
    log_capture quiet;
    ASSERT_EQ(ssl_connect(ctx, pair.client.get()), nullptr);
  }
  bool saw_ssl_new = false, saw_set_fd = false, reached_handshake = false;
  // The peer end is closed at once: once memory suffices, the handshake
  // itself fails (code 54), which ends the sweep.
  for (long k = 0; k < 2000 && !reached_handshake; ++k) {
    tcp_pair pair = make_tcp_pair();
    pair.server.reset();
    log_capture log;
    SetLastDetailError(99, 98, 97);
    count = 0;
    fail_at = k;
    hssl_socket s = ssl_connect(ctx, pair.client.get());
    fail_at = -1;
    ASSERT_EQ(s, nullptr);
    std::array<int, 3> d{};
    ASSERT_EQ(ssl_get_detail_error(&d[0], &d[1], &d[2]), 0);
    const auto lines = log.entries();
    ASSERT_FALSE(lines.empty()) << "allocation " << k;
    const std::string first = lines[0].message;
    switch (d[0]) {
      case 52:
        saw_ssl_new = true;
        EXPECT_EQ(first.rfind("SSL_new failed! Error:", 0), 0u) << log.dump();
        break;
      case 53:
        saw_set_fd = true;
        EXPECT_EQ(first.rfind("SSL_set_fd failed! Error:", 0), 0u) << log.dump();
        break;
      case 54:
        // Out of memory inside the handshake, or the handshake proper.
        EXPECT_EQ(lines.size(), 3u) << log.dump();
        EXPECT_EQ(first.rfind("SSL_connect failed. Error:", 0), 0u) << log.dump();
        reached_handshake = count <= k;  // nothing was refused this time
        break;
      default:
        ADD_FAILURE() << "allocation " << k << ": detail code " << d[0] << "\n" << log.dump();
        reached_handshake = true;
    }
  }
  EXPECT_TRUE(saw_ssl_new);
  EXPECT_TRUE(saw_set_fd);
  EXPECT_TRUE(reached_handshake);
  ssl_destroy(ctx);
  ssl_uninit();
}

}  // namespace
}  // namespace quillsec::test
