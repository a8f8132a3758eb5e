// TLS contexts: kinds, the library's TLS policy, certificates and keys.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "quillsec.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "tls/ssl_ctx.h"

namespace quillsec::test {
namespace {

TEST(SslCtx, ClientAndServerKindsHaveContexts) {
  ssl_init();
  hssl_ctx client = ssl_create(0);
  hssl_ctx server = ssl_create(1);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_NE(client->native(), nullptr);
  EXPECT_NE(server->native(), nullptr);
  EXPECT_EQ(ssl_destroy(client), 0);
  EXPECT_EQ(ssl_destroy(server), 0);
  ssl_uninit();
}

}  // namespace
}  // namespace quillsec::test
