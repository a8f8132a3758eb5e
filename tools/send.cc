// quillsec send: one request through ssl_tcp_send_msg.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "commands.h"
#include "quillsec.h"
#include "report.h"

namespace quillsec::tool {

const command_def send_def{
    "send",
    "[options] HOST PORT",
    "send one framed request and print the reply",
    "Connects to HOST (a numeric IPv4 or IPv6 address) at PORT, plain or over\n"
    "TLS 1.2, sends one frame and waits for one reply frame. The reply body goes\n"
    "to standard output (or --out); its length, tranlen and the result go to\n"
    "standard error. The body comes from --body, --body-file or standard input.\n"
    "A failure prints one line naming its cause, e.g.\n"
    "  quillsec send: 127.0.0.1:9: TCP connection failed: Connection refused\n"
    "\n"
    "--json prints one JSON object per request on standard output instead of the\n"
    "reply body (which then goes only to --out), with the keys result,\n"
    "result_text, detail ([code, ssl_error, sys_error]), cmd, tranlen,\n"
    "request_len, reply_len and ms, and reason on failure.\n"
    "\n"
    "exit status: 0 success; otherwise the library's result negated:\n"
    "  1 bad argument   2 connect or TLS handshake failed   3 send failed\n"
    "  5 out of memory  6 receive failed, timed out or peer closed\n"
    "  10 request encoding failed  11 reply decoding failed\n"
    "  12 bad reply header or reply larger than --max-reply\n"
    "and 64 for a bad command line, 66 for an unreadable input file.",
    {
        {"body", 'b', "TEXT", "request body"},
        {"body-file", 'f', "FILE", "read the request body from FILE (\"-\": standard input)"},
        {"out", 'o', "FILE", "write the reply body to FILE instead of standard output"},
        {"tls", 's', nullptr, "use TLS (the server certificate is not verified)"},
        {"mode", 'm', "N", "0 plain (default), 1 AES-128-CBC; other values plain, key required"},
        {"cmd", 'c', "N", "command number (default 0)"},
        {"tranlen", 't', "N", "tranlen argument: the header carries body length - N (default 0)"},
        {"timeout", 'T', "MS",
         "time-out in milliseconds for connecting and each wait (default 5000)"},
        {"max-reply", 0, "BYTES", "largest reply body accepted (default 1048576)"},
        {"json", 'j', nullptr,
         "print one JSON object per request on standard output instead of the reply body"},
        {"quiet", 'q', nullptr, "no \"reply:\" line on standard error (failures are still shown)"},
        key_file_option,
        key_env_option,
    },
    2,
    2,
};

namespace {

bool numeric_host(const std::string &host) {
  unsigned char addr[16];
  int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  return inet_pton(family, host.c_str(), addr) == 1;
}

}  // namespace

int run_send(const args &a) {
  const std::string host = a.positional()[0];
  if (!numeric_host(host)) {
    fail(exit_usage, "HOST '" + host +
                         "' is not a numeric IPv4 or IPv6 address (the library looks up no names)");
  }
  const auto port = static_cast<unsigned int>(parse_integer("PORT", a.positional()[1], 1, 65535));
  const int mode = static_cast<int>(a.integer("mode", 0, INT_MIN, INT_MAX));
  const auto cmd = static_cast<unsigned int>(a.integer("cmd", 0, 0, UINT_MAX));
  const int tranlen = static_cast<int>(a.integer("tranlen", 0, INT_MIN, INT_MAX));
  const int timeout = static_cast<int>(a.integer("timeout", 5000, 1, INT_MAX));
  const auto max_reply =
      static_cast<int>(a.integer("max-reply", max_frame_body, 1, max_frame_body));
  const bool tls = a.has("tls");
  const bool json = a.has("json");
  const bool quiet = a.has("quiet");
  aes_key key = load_key(a);
  if (mode != 0 && key.empty()) {
    fail(exit_usage, "mode " + std::to_string(mode) +
                         " needs an AES key: --key-file FILE, --key-env NAME or $QUILLSEC_KEY");
  }

  bytes body;
  if (auto text = a.value("body")) {
    if (a.has("body-file")) fail(exit_usage, "give either --body or --body-file, not both");
    body.assign(text->begin(), text->end());
  } else {
    const std::string path = a.value("body-file").value_or("-");
    if (path == "-" && isatty(STDIN_FILENO) == 1) {
      std::fputs(
          "quillsec send: reading the request body from standard input (end it with Ctrl-D; "
          "--body TEXT gives it on the command line)\n",
          stderr);
    }
    body = read_input(path, static_cast<std::size_t>(max_frame_body), "body");
  }
  check_body_size(static_cast<std::int64_t>(body.size()), mode);

  library_session lib;
  bytes reply(static_cast<std::size_t>(max_reply));
  ssl_msg req{cmd, body.data(), static_cast<int>(body.size()), tranlen};
  ssl_msg rsp{cmd, reply.data(), max_reply, 0};
  clear_detail_error();
  auto start = std::chrono::steady_clock::now();
  int rc =
      ssl_tcp_send_msg(host.c_str(), port, &req, &rsp, key.c_str(), tls ? 1 : 0, mode, timeout);
  request_outcome o;
  o.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  o.result = rc;
  take_detail_error(o);
  o.cmd = rsp.cmd;
  o.request_len = req.len;
  if (rc == 0 || rc == -12) {
    o.tranlen = rsp.tranlen;
    o.reply_len = rsp.len;
  }
  if (json) {
    std::printf("%s\n", outcome_json(o, false).c_str());
    std::fflush(stdout);
  }
  if (rc == 0) {
    if (!json || a.has("out")) {
      write_output(a.value("out").value_or("-"), reply.data(), static_cast<std::size_t>(rsp.len));
    }
    if (!quiet) {
      std::fprintf(stderr, "reply: len=%d tranlen=%d result=0 (ok) time=%.1fms\n", rsp.len,
                   rsp.tranlen, o.ms);
    }
    return exit_ok;
  }
  std::string reason = failure_reason(o);
  if (rc == -12 && rsp.len > max_reply) {
    reason += ": the body has " + std::to_string(rsp.len) +
              " bytes (tranlen=" + std::to_string(rsp.tranlen) + "); raise --max-reply";
  }
  std::fprintf(stderr, "quillsec send: %s: %s\n", endpoint_text(host, port).c_str(),
               reason.c_str());
  if (verbose_mode()) {
    std::fprintf(stderr, "reply: result=%d time=%.1fms detail: code=%d ssl_error=%d sys_error=%d\n",
                 rc, o.ms, o.code, o.ssl_error, o.sys_error);
  }
  return -rc;
}

}  // namespace quillsec::tool
