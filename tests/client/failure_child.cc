// A program for the failure line tests: sets QUILLSEC_LOG as told, then
// makes one call of a family fail (or, for "dual", succeed after a failed
// address), and reports on standard output what ssl_last_error_text said.
//
//   failure_child VALUE [callback] SCENARIO [PORT [CAFILE]]
//
// VALUE "-" leaves QUILLSEC_LOG unset; "callback" copies every line to
// standard error through a log callback. Scenarios:
//   crypto             ssl_aes_encrypt without a key
//   tls PORT           ssl_connect to a peer that answers with no TLS
//   refused PORT       ssl_tcp_send_msg to a port nobody listens on
//   silent PORT        ssl_tcp_send_msg over TLS to a peer that never answers
//   wrong_ca PORT CA   ssl_client_send_msg over TLS, verified against CA
//   name               ssl_client_send_msg to a name the resolver refuses
//   dual PORT          ssl_client_send_msg to a name giving ::1, then
//                      127.0.0.1 where the peer is
//
// Standard output, one item a line:
//   result R           what the call returned (-1 for a null handle)
//   reason TEXT        ssl_last_error_text() after it
//   kept TEXT          after ssl_get_detail_error (an accessor) that
//                      follows it
//   cleared TEXT       after a successful ssl_md5_digest
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/name_lookup.h"
#include "platform/platform.h"
#include "quillsec.h"
#include "support/loopback.h"

namespace {

void set_log(const char *value) {
#if defined(_WIN32)
  _putenv_s("QUILLSEC_LOG", value);
#else
  setenv("QUILLSEC_LOG", value, 1);
#endif
}

void to_stderr(const char *line, void *) {
  std::fputs(line, stderr);
  std::fflush(stderr);
}

int no_such_host(const char *, std::uint16_t, std::vector<quillsec::platform::address> &) {
  return quillsec::platform::resolve_error_memory();
}

int dual_resolver(const char *, std::uint16_t port, std::vector<quillsec::platform::address> &out) {
  quillsec::platform::address a{};
  quillsec::platform::make_address(quillsec::platform::family::ipv6, "::1", port, a);
  out.push_back(a);
  quillsec::platform::make_address(quillsec::platform::family::ipv4, "127.0.0.1", port, a);
  out.push_back(a);
  return 0;
}

unsigned char reply_buf[4096];

// ssl_last_error_text right after the call of the scenario, and after an
// accessor that follows it, before any clean-up call.
std::string reason, kept;

int said(int r) {
  reason = ssl_last_error_text();
  int code = 0, ssl_error = 0, sys_error = 0;
  ssl_get_detail_error(&code, &ssl_error, &sys_error);
  kept = ssl_last_error_text();
  return r;
}

int request(hssl_client c, const char *host, unsigned int port, unsigned char tls, int timeout_ms) {
  unsigned char body[] = "ping";
  ssl_msg req{0x51, body, 4, 0};
  ssl_msg rsp{0, reply_buf, sizeof reply_buf, 0};
  if (c == nullptr) {
    return said(ssl_tcp_send_msg(host, port, &req, &rsp, nullptr, tls, 0, timeout_ms));
  }
  return said(ssl_client_send_msg(c, host, port, &req, &rsp, nullptr, tls, 0, timeout_ms));
}

int run(const std::string &scenario, unsigned int port, const char *ca) {
  if (scenario == "crypto") {
    unsigned char *out = nullptr;
    int out_len = 0;
    const unsigned char in[] = "x";
    return said(ssl_aes_encrypt(nullptr, in, 1, &out, &out_len));
  }
  if (scenario == "tls") {
    quillsec::test::fd_guard fd = quillsec::test::connect_loopback(static_cast<int>(port));
    hssl_ctx ctx = ssl_create(0);
    hssl_socket s = ssl_connect(ctx, fd.get());
    const int r = said(s != nullptr ? 0 : -1);
    if (s != nullptr) ssl_close(s);
    ssl_destroy(ctx);
    return r;
  }
  if (scenario == "refused") return request(nullptr, "127.0.0.1", port, 0, 5000);
  if (scenario == "silent") return request(nullptr, "127.0.0.1", port, 1, 300);
  hssl_client c = ssl_client_new();
  int r = -100;
  if (scenario == "wrong_ca") {
    ssl_client_set_ca(c, ca, nullptr);
    r = request(c, "127.0.0.1", port, 1, 5000);
  } else if (scenario == "name") {
    quillsec::testing::set_resolver(no_such_host);
    r = request(c, "nowhere.test", 4443, 0, 5000);
  } else if (scenario == "dual") {
    quillsec::testing::set_resolver(dual_resolver);
    r = request(c, "dual.test", port, 0, 5000);
  }
  ssl_client_free(c);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  int i = 1;
  const char *value = i < argc ? argv[i++] : "-";
  if (std::strcmp(value, "-") != 0) set_log(value);
  if (i < argc && std::strcmp(argv[i], "callback") == 0) {
    ssl_set_log_callback(to_stderr, nullptr);
    ++i;
  }
  const std::string scenario = i < argc ? argv[i++] : "";
  const unsigned int port = i < argc ? static_cast<unsigned int>(std::atoi(argv[i++])) : 0;
  const char *ca = i < argc ? argv[i++] : nullptr;

  ssl_init();
  const int r = run(scenario, port, ca);
  std::printf("result %d\n", r);
  std::printf("reason %s\n", reason.c_str());
  std::printf("kept %s\n", kept.c_str());
  char hex[33];
  int hex_len = 0;
  ssl_md5_digest(reinterpret_cast<const unsigned char *>("abc"), 3, hex, &hex_len);
  std::printf("cleared %s\n", ssl_last_error_text());
  ssl_uninit();
  ssl_set_log_callback(nullptr, nullptr);
  return 0;
}
