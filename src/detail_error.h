// The per-thread detail error {code, ssl_error, sys_error}.
#pragma once

namespace quillsec {

// Detail codes.
enum detail_code : int {
  detail_base64 = 0,
  detail_socket_create = 1,
  detail_connect = 4,
  detail_tcp_send = 5,
  detail_receive = 6,
  detail_select = 8,
  detail_not_ready = 9,
  detail_alloc = 20,
  detail_ctx_new = 51,
  detail_ssl_new = 52,
  detail_set_fd = 53,
  detail_ssl_connect = 54,
  detail_ssl_write = 55,
  detail_ssl_read = 56,
};

// Records the triple for the calling thread; does nothing while the library
// is not initialised.
void set_detail_error(int code, int ssl_error, int sys_error) noexcept;

}  // namespace quillsec
