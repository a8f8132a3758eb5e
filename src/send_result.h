// The results of a request (ssl_tcp_send_msg and the client handle's send) as
// callers see them, with their texts for ssl_send_result_text.
#pragma once

#include "log.h"

namespace quillsec {

// Every result a send returns, with its text. The enum (which is also what
// each step of the request client returns, client_result) and the text
// table are both made from this one list, so a result cannot exist without
// its number and its text.
#define QUILLSEC_SEND_RESULTS(X)                                                      \
  X(ok, 0, "success")                                                                 \
  X(bad_argument, -1, "bad argument, or no memory for the receive buffer")            \
  X(connect_failed, -2, "connecting or the TLS handshake failed")                     \
  X(send_failed, -3, "sending the request failed or timed out")                       \
  X(no_memory, -5, "no memory for a frame")                                           \
  X(receive_failed, -6, "receiving the reply failed, timed out or the peer closed")   \
  X(encode_failed, -10, "encoding the request failed")                                \
  X(decode_failed, -11, "decoding the reply failed")                                  \
  X(bad_reply, -12, "bad reply header, or the reply is larger than the reply buffer") \
  X(deadline_passed, -13, "deadline passed")                                          \
  X(verify_failed, -14, "peer certificate verification failed")                       \
  X(pin_mismatch, -15, "no pin matched")                                              \
  X(cancelled, -16, "cancelled")

enum class send_result : int {
#define QUILLSEC_SEND_RESULT_ENUM(name, value, text) name = value,
  QUILLSEC_SEND_RESULTS(QUILLSEC_SEND_RESULT_ENUM)
#undef QUILLSEC_SEND_RESULT_ENUM
};

// Numbers inside the range that no send returns.
inline constexpr bool is_unused_send_result(int result) noexcept {
  return result == -4 || result == -7 || result == -8 || result == -9;
}

// The text of a result: its own, "unused result" for -4, -7, -8 and -9,
// "unknown result" otherwise. Static, never null.
const char *send_result_text(int result) noexcept;

// Names a failed request's peer (host at the low 16 bits of port) and its
// result in the summary line of its call.
inline void name_request(public_call &call, const char *host, unsigned int port,
                         int result) noexcept {
  if (result == 0) return;
  call.set_request(send_result_text(result), host != nullptr && host[0] != '\0' ? host : nullptr,
                   port & 0xFFFFu);
}

}  // namespace quillsec
