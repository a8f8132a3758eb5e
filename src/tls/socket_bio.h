// A BIO on a caller's socket that moves bytes with platform::send and
// platform::recv, so that a send to a peer that has gone fails with an error
// instead of raising SIGPIPE, and every socket error number is read through
// the platform layer.
#pragma once

#include <openssl/bio.h>

namespace quillsec::tls {

// A new BIO on fd (the caller keeps the socket: freeing the BIO does not
// close it), or null with OpenSSL's error queue telling why.
BIO *new_socket_bio(int fd) noexcept;

// The socket error of the last failed send or receive on b since the last
// reset, 0 when there was none (a clean end of stream is no error). Reads
// 0 for a BIO that is not one of ours.
int socket_bio_error(BIO *b) noexcept;
void socket_bio_reset_error(BIO *b) noexcept;

// While on, an interrupted receive is reported as one to retry (as an
// interrupted send always is), so that a handshake repeats it; off (the
// default), it reaches the caller as a system error, which ssl_recv answers
// with 0.
void socket_bio_retry_interrupted(BIO *b, bool on) noexcept;

}  // namespace quillsec::tls
