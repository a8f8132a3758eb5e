// The request client's exported entry point.
#include "client/ssl_tcp_client.h"
#include "log.h"
#include "quillsec.h"
#include "send_result.h"

namespace {

// Makes one connection per call: -1 means refused arguments, -2 a failed connect, and anything
// later is whatever exported_result makes of the exchange's result.
int send_msg(const char *host, unsigned int port, const ssl_msg *req, ssl_msg *rsp, const char *key,
             unsigned char use_tls, int mode, int timeout_ms) noexcept {
  using namespace quillsec;
  // rsp->len must be non-zero on entry; the exchange later gets its address, along with that of
  // rsp->tranlen.
  if (host == nullptr || host[0] == '\0' || port == 0 || req == nullptr || rsp == nullptr ||
      rsp->buf == nullptr || rsp->len == 0) {
    QS_LOG_ERROR("ssl_tcp_send_msg", "ssl_tcp_send_msg parameter error");
    return -1;
  }
  ssl_tcp_client client;
  // Without the buffer the exchange fails its own argument check.
  client.allocate_rx_buffer();
  if (client.tcp_connect(host, port, use_tls, mode, timeout_ms) != 0) return -2;
  // timeout_ms is passed in full again, not reduced by the time spent connecting.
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
  // Must stay ahead of name_request, which uses the qs_call_ this macro provides.
  QS_PUBLIC_CALL("ssl_tcp_send_msg");
  const int r = send_msg(host, port, req, rsp, key, use_tls, mode, timeout_ms);
  // Reached on failure too, so host may be null or port 0 here.
  quillsec::name_request(qs_call_, host, port, r);
  return r;
}
