// Helpers for the tests of the quillsec program, which run it as a child
// process: the path of the built program, a `quillsec serve` running in the
// background, and frames and AES bodies made with OpenSSL alone so that the
// program's output is checked against an independent encoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/run_command.h"

namespace quillsec::test {

// The program's subcommands.
inline const std::vector<const char *> tool_commands = {"send", "serve", "demo", "pack", "unpack"};

// Runs the built program with these arguments.
command_result run_tool(std::vector<std::string> args, std::string_view stdin_data = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The same with extra environment variables ("NAME=value").
command_result run_tool_env(const std::vector<std::string> &env, std::vector<std::string> args,
                            std::string_view stdin_data = {});

// `quillsec serve --port 0 --port-file ... <args>` in the background, its
// standard output and error going to files. The constructor waits (bounded)
// until the port is known; port() is 0 when the server did not come up.
class serve_child {
 public:
  explicit serve_child(const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {});
  ~serve_child();
  serve_child(const serve_child &) = delete;
  serve_child &operator=(const serve_child &) = delete;

  int port() const { return port_; }
  // Sends sig and waits up to 30 s; the exit status, or -1 when the program
  // did not end by itself (it is then killed).
  int stop(int sig);
  // Waits up to timeout for the program to end by itself; exit status or -1.
  int wait(std::chrono::milliseconds timeout);
  std::string err() const;
  std::string out() const;

 private:
  temp_dir dir_;
  int pid_ = -1;
  int port_ = 0;
};

// A private CA made with the openssl command at test time, and certificates
// it issued: a server certificate for 127.0.0.1 and localhost, and a client
// certificate; plus a client certificate of another CA. ok() tells whether
// every file was made (a failure is also a test failure).
class tool_pki {
 public:
  tool_pki();
  bool ok() const { return ok_; }
  std::string file(const char *name) const { return dir_.file(name); }
  // ca.pem; server.pem/server.key; client.pem/client.key;
  // stranger.pem/stranger.key (issued by another CA).

 private:
  temp_dir dir_;
  bool ok_ = false;
};

// `openssl s_client` with these extra arguments against 127.0.0.1:port,
// sending input and reading until the server closes.
command_result s_client(int port, const std::vector<std::string> &args, std::string_view input);

inline constexpr std::uint32_t magic = 0x9EBAACE9u;

struct frame_fields {
  std::uint32_t magic, version, sequence, reserved, cmd, flag, body_len;
  std::int32_t tranlen;
};

frame_fields read_fields(const std::string &frame);
// Lowercase hex MD5 of the bytes (OpenSSL EVP).
std::string md5_hex(const std::string &data);
// A frame: header with the given fields (big-endian), the body, the MD5 hex
// trailer of the body.
std::string make_frame(std::uint32_t cmd, const std::string &body, bool encrypted,
                       std::int32_t tranlen_word, std::uint32_t sequence = 1);
// AES-128-CBC with PKCS #7 padding under the first 16 bytes of key (zero
// padded) and the library's documented fixed vector 01..08 then eight zeros.
std::string aes_encrypt(const std::string &key, const std::string &plain);
// Empty on failure.
std::string aes_decrypt(const std::string &key, const std::string &cipher);

// One request on a new plain connection to 127.0.0.1:port; the reply frame
// (empty when the server closed without answering).
std::string exchange_plain(int port, const std::string &frame);
// The same over TLS (OpenSSL client, no certificate check).
std::string exchange_tls(int port, const std::string &frame);
// Reads one frame from a connected socket; empty on close or time-out.
std::string read_frame(int fd);

}  // namespace quillsec::test
