/*
 * Runs a frame server for tests and talks to it through raw loopback sockets. The C callback gets
 * the owning object as its user pointer and passes the request on to the stored std::function.
 * Listening has to come before connecting, because the port is picked at that point. Failures are
 * recorded with EXPECT, so the helpers still return and callers must check the result.
 */
#include "server/server_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/socket_compat.h"

namespace quillsec::test {

int echo_handler(const ssl_server_request &rq, ssl_msg &reply) {
  std::memcpy(reply.buf, rq.body, static_cast<std::size_t>(rq.len));
  reply.len = rq.len;
  reply.cmd = rq.cmd;
  reply.tranlen = 0;
  return 0;
}

int echo_handler_c(const ssl_server_request *rq, ssl_msg *reply, void *) {
  return echo_handler(*rq, *reply);
}

// The server keeps this as a raw pointer, so the object must stay at one address. h_ is declared
// before s_ and so destroyed after it: the handler still exists while the server is freed.
running_server::running_server(server_handler h) : h_(std::move(h)), s_(ssl_server_new()) {
  EXPECT_NE(s_, nullptr);
  EXPECT_EQ(ssl_server_set_handler(s_.get(), &running_server::call, this), 0);
}

int running_server::call(const ssl_server_request *rq, ssl_msg *reply, void *user) {
  return static_cast<running_server *>(user)->h_(*rq, *reply);
}

bool running_server::listen(const char *address, int threads) {
  const int r = ssl_server_listen(s_.get(), address, 0, threads);
  EXPECT_EQ(r, 0) << address;
  EXPECT_NE(port(), 0u);
  return r == 0;
}

ssl_server_stats running_server::stats() const {
  ssl_server_stats st{};
  EXPECT_EQ(ssl_server_get_stats(s_.get(), &st), 0);
  return st;
}

bool running_server::wait_for(const std::function<bool(const ssl_server_stats &)> &pred,
                              int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Tested before the deadline, so pred runs at least once even with a timeout of 0.
    if (pred(stats())) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

fd_guard connect_to(unsigned int port, bool ipv6) {
  fd_guard fd = connect_loopback(static_cast<int>(port), ipv6);
  EXPECT_TRUE(fd) << "connect failed: " << sock::last_error();
  if (fd) sock::set_io_timeouts(fd.get(), 20000);
  return fd;
}

bytes request_frame(std::uint32_t cmd, const std::string &body, std::optional<std::string> key) {
  const bytes plain = to_bytes(body);
  const bytes wire = key ? aes_encrypt(*key, plain) : plain;
  // w[6] counts the bytes sent, after any encryption; w[5] is all ones only with a key.
  const std::uint32_t w[8] = {0x9EBAACE9u,
                              0x01000000u,
                              1,
                              0,
                              cmd,
                              key ? 0xFFFFFFFFu : 0u,
                              static_cast<std::uint32_t>(wire.size()),
                              0};
  return encode_frame(w, wire);
}

namespace {

bool read_exact(int fd, unsigned char *p, std::size_t n) {
  while (n > 0) {
    // A stream may deliver fewer bytes than asked, hence the loop.
    const int r = sock::recv(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

bytes read_frame(int fd) {
  bytes f(32);
  if (!read_exact(fd, f.data(), 32)) return {};
  std::uint32_t w[8];
  decode_header(f.data(), w);
  // Bounds the length before it sizes the buffer; a 5-byte body gives 32 + 5 + 32 = 69 bytes.
  if (w[6] > 0x100000u) return {};
  f.resize(32 + w[6] + 32);
  if (!read_exact(fd, f.data() + 32, w[6] + 32)) return {};
  return f;
}

bool closed_by_server(int fd) {
  unsigned char scratch[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    // One-second slices let the loop recheck its deadline on a silent connection.
    if (!sock::wait_readable(fd, 1000)) continue;
    const int r = sock::recv(fd, scratch, sizeof scratch);
    if (r <= 0) return true;
  }
  return false;
}

}  // namespace quillsec::test
