// quillsec demo: the library end to end on this machine. Two device peers on
// ephemeral loopback ports (plain and TLS with a fresh self-signed
// certificate), then one request per transport and body encoding through
// ssl_tcp_send_msg; everything made is removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "commands.h"
#include "report.h"
#include "selfsigned.h"
#include "server.h"

namespace quillsec::tool {

// Runs a self-contained round trip: set-up builds a temporary folder, a key and two servers, the
// servers run on threads inside an inner block, and the client loop on the calling thread sends
// them one request after another. Clean-up rests on scope, so declaration order matters: the
// threads end with the inner block, the folder is removed after that, and the library session,
// declared first, ends last. An exchange that fails is printed and lowers the count but doesn't
// stop the loop, while set-up problems leave through fail().
const command_def demo_def{
    "demo",
    "[options]",
    "run a device peer and four requests against it (plain and TLS, modes 0 and 1)",
    "Starts `quillsec serve` twice on ephemeral 127.0.0.1 ports, one plain and one\n"
    "TLS with a self-signed certificate made in a temporary folder, and sends a\n"
    "plain and an AES (mode 1) request to each with ssl_tcp_send_msg under a\n"
    "random key. Prints each exchange's sizes, result and time, then removes the\n"
    "folder. Exits with 0 when all four replies come back intact.",
    {
        {"body", 'b', "TEXT", "request body (default: a greeting)"},
        {"timeout", 'T', "MS", "time-out of each request in milliseconds (default 5000)"},
    },
    0,
    0,
};

namespace {

// A temporary folder that is removed with everything in it.
class temp_dir {
 public:
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and afterwards templ holds
  // the name of the folder that was really created. If it fails, the constructor throws before
  // path_ is set.
  temp_dir() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string templ = (base / "quillsec-demo-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
      fail(exit_cant_create, "cannot make a temporary folder in " + base.string());
    }
    path_ = templ;
  }
  ~temp_dir() { remove(); }
  // May run twice: run_demo calls it to learn the result, then the destructor calls it again, and
  // remove_all on a path that is already gone is no error. path_ is kept so that the closing
  // message can still name the folder. The error_code overload reports failure through the return
  // value instead of throwing, which matters in the destructor.
  bool remove() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
    return !error;
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A server running on its own thread until this object ends.
class running_server {
 public:
  // The thread works on the caller's server, not a copy, so the server must outlive this object.
  explicit running_server(server &s) : server_(s), thread_([&s] { s.run(); }) {}
  // stop() has to come before join(), which waits for run() to return. Without the join,
  // destroying a thread that is still joinable would end the whole process through std::terminate.
  ~running_server() {
    server_.stop();
    thread_.join();
  }
  running_server(const running_server &) = delete;
  running_server &operator=(const running_server &) = delete;

 private:
  server &server_;
  std::thread thread_;
};

// Returns the key as text: 8 random bytes become 16 hex digits, which is the 16-byte length of an
// AES-128 key. Hex also keeps NUL bytes out, so the key survives being passed on as a C string. A
// byte 0xa7 gives "a" from its high four bits (10) and "7" from its low four (7).
aes_key random_key() {
  unsigned char raw[8];
  if (ssl_generate_key(raw, sizeof raw) != 0) fail(exit_software, "ssl_generate_key failed");
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : raw) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return aes_key(std::move(text));
}

}  // namespace

int run_demo(const args &a) {
  const std::string body_text =
      a.value("body").value_or("hello from quillsec: one framed request, one reply");
  const int timeout = static_cast<int>(a.integer("timeout", 5000, 1, 600000));
  bytes body(body_text.begin(), body_text.end());
  // Checked for mode 1 because padding makes that the longer of the two encodings, so a body that
  // passes here also fits in mode 0. It runs before anything is created, so an oversized body
  // leaves nothing to undo.
  check_body_size(static_cast<std::int64_t>(body.size()), 1);

  // Declared before the servers and the folder so that it is destroyed after them.
  library_session lib;
  temp_dir dir;
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string privkey = (dir.path() / "key.pem").string();
  make_self_signed(cert, privkey);
  aes_key key = random_key();

  server_config plain_config;
  plain_config.quiet = true;
  plain_config.timeout_ms = timeout;
  server_config tls_config = plain_config;
  tls_config.tls = true;
  tls_config.cert_file = cert;
  tls_config.privkey_file = privkey;
  // aes_key can't be copied, so each server gets its own object built from the text, and key stays
  // here for the client side.
  server plain_server(plain_config, aes_key(key.c_str()));
  server tls_server(tls_config, aes_key(key.c_str()));
  std::printf("quillsec demo: device peers on %s (plain) and %s (TLS)\n",
              plain_server.endpoint().c_str(), tls_server.endpoint().c_str());
  std::printf("quillsec demo: self-signed certificate and key in %s\n", dir.path().c_str());
  std::printf("quillsec demo: request body %zu bytes, random AES key, time-out %d ms\n\n",
              body.size(), timeout);
  // When stdout is a pipe or a file it is buffered, so without this flush the introduction could
  // appear long after it was printed.
  std::fflush(stdout);

  // The block below ends both server threads before the folder with the certificate and key is
  // removed.
  int ok = 0;
  {
    running_server plain_run(plain_server);
    running_server tls_run(tls_server);
    struct exchange {
      const char *name;
      bool tls;
      int mode;
      unsigned short port;
    };
    const exchange exchanges[] = {
        {"TCP, mode 0 (plain)", false, 0, plain_server.port()},
        {"TCP, mode 1 (AES)  ", false, 1, plain_server.port()},
        {"TLS, mode 0 (plain)", true, 0, tls_server.port()},
        {"TLS, mode 1 (AES)  ", true, 1, tls_server.port()},
    };
    unsigned int cmd = 1;
    for (const exchange &e : exchanges) {
      // rsp goes in with the buffer's capacity in len and comes back with the reply's length,
      // which the check below compares with the request's. The 64 spare bytes leave room for a
      // reply longer than the one expected.
      bytes reply(body.size() + 64);
      ssl_msg req{cmd++, body.data(), static_cast<int>(body.size()), 0};
      ssl_msg rsp{0, reply.data(), static_cast<int>(reply.size()), 0};
      // Reset before each request so that the details printed after a failure belong to this
      // exchange and not to an earlier one.
      clear_detail_error();
      const auto start = std::chrono::steady_clock::now();
      const int rc = ssl_tcp_send_msg("127.0.0.1", e.port, &req, &rsp, key.c_str(), e.tls ? 1 : 0,
                                      e.mode, timeout);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      // The 64 is the 32-byte header plus the 32-byte trailer. The default body has 50 bytes: in
      // mode 0 the frame is 50 + 64 = 114 bytes, in mode 1 the body is padded to 64 and the frame
      // is 128.
      const long long frame = encoded_length(req.len, e.mode) + 64;
      // The order counts: the bytes are compared once the call has succeeded and the lengths
      // agree. reply is larger than body, so std::equal stays within it.
      const bool intact =
          rc == 0 && rsp.len == req.len && std::equal(body.begin(), body.end(), reply.begin());
      if (intact) ++ok;
      // The peer answers in the request's encoding, so the reply frame has
      // the same overhead.
      const long long reply_frame = rc == 0 ? encoded_length(rsp.len, e.mode) + 64 : 0;
      std::printf(
          "%s  request %d bytes (frame %lld)  reply %d bytes (frame %lld)  tranlen %d  "
          "result %d %s  %.1f ms\n",
          e.name, req.len, frame, rc == 0 ? rsp.len : 0, reply_frame, rc == 0 ? rsp.tranlen : 0, rc,
          intact ? "ok" : (rc == 0 ? "WRONG REPLY" : "FAILED"), ms);
      if (rc != 0) {
        request_outcome o;
        o.result = rc;
        take_detail_error(o);
        std::printf("    %s (detail error %d, %d, %d)\n", failure_reason(o).c_str(), o.code,
                    o.ssl_error, o.sys_error);
      }
      std::fflush(stdout);
    }
  }
  const bool removed = dir.remove();
  std::printf("\nquillsec demo: %d of 4 exchanges succeeded; %s %s\n", ok,
              removed ? "removed" : "could not remove", dir.path().c_str());
  return ok == 4 ? exit_ok : exit_failed;
}

}  // namespace quillsec::tool
