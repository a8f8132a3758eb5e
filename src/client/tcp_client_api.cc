// The request client's exported entry point, and the one mapping from the
// client's step results to exported results.
#include "client/ssl_tcp_client.h"
#include "log.h"
#include "quillsec.h"
#include "send_result.h"

namespace quillsec {

int exported_result(client_result r) noexcept {
  switch (r) {
    case client_result::ok:
      return 0;
    case client_result::bad_argument:
      return -1;
    case client_result::connect_failed:
      return -2;
    case client_result::send_failed:
      return -3;
    case client_result::no_memory:
      return -5;
    case client_result::receive_failed:
      return -6;
    case client_result::encode_failed:
      return -10;
    case client_result::decode_failed:
      return -11;
    case client_result::bad_reply:
      return -12;
    case client_result::deadline_passed:
      return -13;
    case client_result::verify_failed:
      return -14;
    case client_result::pin_mismatch:
      return -15;
    case client_result::cancelled:
      return -16;
    case client_result::pending:
      return -1;
  }
  return -1;
}

}  // namespace quillsec

namespace {

int send_msg(const char *host, unsigned int port, const ssl_msg *req, ssl_msg *rsp, const char *key,
             unsigned char use_tls, int mode, int timeout_ms) noexcept {
  using namespace quillsec;
  if (host == nullptr || host[0] == '\0' || port == 0 || req == nullptr || rsp == nullptr ||
      rsp->buf == nullptr || rsp->len == 0) {
    QS_LOG_ERROR("ssl_tcp_send_msg", "ssl_tcp_send_msg parameter error");
    return -1;
  }
  ssl_tcp_client client;
  // Without the buffer the exchange fails its own argument check.
  client.allocate_rx_buffer();
  if (client.tcp_connect(host, port, use_tls, mode, timeout_ms) != 0) return -2;
  const client_result r = client.tcp_send_wait(req->cmd, key, req->buf, req->len, req->tranlen,
                                               rsp->buf, &rsp->len, &rsp->tranlen, timeout_ms);
  client.close();
  return exported_result(r);
}

}  // namespace

extern "C" QUILLSEC_API int ssl_tcp_send_msg(const char *host, unsigned int port,
                                             const ssl_msg *req, ssl_msg *rsp, const char *key,
                                             unsigned char use_tls, int mode,
                                             int timeout_ms) noexcept {
  QS_PUBLIC_CALL("ssl_tcp_send_msg");
  const int r = send_msg(host, port, req, rsp, key, use_tls, mode, timeout_ms);
  quillsec::name_request(qs_call_, host, port, r);
  return r;
}
