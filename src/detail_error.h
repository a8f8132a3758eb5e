// The per-thread detail error {code, ssl_error, sys_error}.
#pragma once

namespace quillsec {

// Every detail code the library records, with its text for
// ssl_detail_error_text. The enum and the text table are both made from this
// one list, so a code cannot exist without its text.
#define QUILLSEC_DETAIL_CODES(X)                                           \
  X(detail_base64, 0, "Base64 decoding failed")                            \
  X(detail_socket_create, 1, "creating the TCP socket failed")             \
  X(detail_connect, 4, "TCP connection failed")                            \
  X(detail_tcp_send, 5, "TCP send failed")                                 \
  X(detail_receive, 6, "receive failed or the peer closed the connection") \
  X(detail_select, 8, "waiting for the socket failed or timed out")        \
  X(detail_not_ready, 9, "the socket was not ready after the wait")        \
  X(detail_alloc, 20, "allocating the TLS session or context failed")      \
  X(detail_ctx_new, 51, "creating the TLS context failed")                 \
  X(detail_ssl_new, 52, "creating the TLS session failed")                 \
  X(detail_set_fd, 53, "attaching the socket to the TLS session failed")   \
  X(detail_ssl_connect, 54, "TLS handshake failed")                        \
  X(detail_ssl_write, 55, "TLS write failed")                              \
  X(detail_ssl_read, 56, "TLS read failed")                                \
  X(detail_verify, 57, "peer certificate verification failed")             \
  X(detail_pin, 58, "no pin matched")                                      \
  X(detail_lookup, 59, "name lookup failed")

// Detail codes.
enum detail_code : int {
#define QUILLSEC_DETAIL_ENUM(name, value, text) name = value,
  QUILLSEC_DETAIL_CODES(QUILLSEC_DETAIL_ENUM)
#undef QUILLSEC_DETAIL_ENUM
};

// The text of a detail code; "unknown detail code" for any other value.
// Static, never null.
const char *detail_text(int code) noexcept;

// Records the triple for the calling thread; does nothing while the library
// is not initialised.
void set_detail_error(int code, int ssl_error, int sys_error) noexcept;

// A detail error kept for one request, for a thread that steps many
// requests in turn (the engine).
struct detail_record {
  int code = 0;
  int ssl_error = 0;
  int sys_error = 0;
};

// While it lives, every detail error the calling thread records is also
// kept in r (whether the library is initialised or not); puts back the
// record installed before.
class detail_scope {
 public:
  explicit detail_scope(detail_record &r) noexcept;
  ~detail_scope();
  detail_scope(const detail_scope &) = delete;
  detail_scope &operator=(const detail_scope &) = delete;

 private:
  detail_record *previous_;
};

}  // namespace quillsec
