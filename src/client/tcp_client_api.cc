// The request client's exported entry point.
#include "client/ssl_tcp_client.h"
#include "log.h"
#include "quillsec.h"

namespace quillsec {
namespace {

// The exchange's results as the exported function reports them.
int map_exchange_result(int r) noexcept {
  switch (r) {
    case 0:
      return 0;
    case -2:
      return -10;  // encoding the request failed
    case -3:
      return -11;  // decoding the reply failed
    case -4:
      return -3;  // sending failed
    case -5:
      return -6;  // receiving failed
    case -6:
      return -5;  // allocation failed
    case -8:
      return -12;  // bad reply header, or the reply buffer is too small
    default:
      return -1;
  }
}

}  // namespace
}  // namespace quillsec

extern "C" QUILLSEC_API int ssl_tcp_send_msg(const char *host, unsigned int port,
                                             const ssl_msg *req, ssl_msg *rsp, const char *key,
                                             unsigned char use_tls, int mode,
                                             int timeout_ms) noexcept {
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
  const int r = client.tcp_send_wait(req->cmd, key, req->buf, req->len, req->tranlen, rsp->buf,
                                     &rsp->len, &rsp->tranlen, timeout_ms);
  client.close();
  return map_exchange_result(r);
}
