#include "client/client_support.h"

#include "support/test_pki.h"
#include "support/tls_peer.h"

namespace quillsec::test {

SSL_CTX *tls12_server_ctx() {
  // Made once; the files are read into the context, which lives until exit.
  static SSL_CTX *ctx = [] {
    test_pki pki;
    return peer_server_ctx(pki, TLS1_2_VERSION, TLS1_2_VERSION).release();
  }();
  return ctx;
}

}  // namespace quillsec::test
