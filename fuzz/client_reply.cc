// The request client's reply path: the input is everything the peer sends
// back, over a socket pair, after which the peer closes. tcp_send_wait reads
// the header, checks it, reads the rest and decodes it.
//
// Input: byte 0 chooses the key (bit 0: the client has one) and the reply
// buffer's capacity (bits 1-2: 1, 16, 4096 or 0x100000 bytes); the rest is
// the reply as it arrives.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "client/ssl_tcp_client.h"
#include "quillsec.h"

namespace {

void quiet(const char *, void *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool once = [] {
    ssl_set_log_callback(quiet, nullptr);
    return true;
  }();
  (void)once;
  if (size < 1 || size > (1u << 21)) return 0;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The peer's side: the whole reply, then end of stream. A thread, since a
  // reply larger than the pair's buffer is written while the client reads.
  std::thread peer([&] {
    const std::uint8_t *p = data + 1;
    std::size_t left = size - 1;
    while (left > 0) {
      const ssize_t n = ::send(fds[1], p, left, MSG_NOSIGNAL);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });

  static const int capacities[4] = {1, 16, 4096, 0x100000};
  const char *key = (data[0] & 1) != 0 ? "0123456789abcdef" : nullptr;
  std::vector<unsigned char> out(static_cast<std::size_t>(capacities[(data[0] >> 1) & 3]));
  int out_len = static_cast<int>(out.size());
  int out_tranlen = 0;
  {
    quillsec::ssl_tcp_client client;
    client.adopt_socket(fds[0], 0);
    if (client.allocate_rx_buffer()) {
      const unsigned char body[4] = {'p', 'i', 'n', 'g'};
      client.tcp_send_wait(1, key, body, sizeof body, 0, out.data(), &out_len, &out_tranlen, 1000);
    }
  }  // closes the client's end, so a peer still writing stops
  peer.join();
  ::close(fds[1]);
  return 0;
}
