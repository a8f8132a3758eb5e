/*
 * Runs the quillsec program as a child process and talks to it over loopback, with frames, digests
 * and AES bodies built straight on OpenSSL. One-shot runs go through run_command, while
 * serve_child spawns a long-lived server, learns its port from a file and must reap it. The
 * exchange functions connect, send one frame and read the reply header first, because its body
 * length decides how much more to read. tool_pki drives the openssl command to prepare the
 * certificates.
 */
#include "tools/tool_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "ossl.h"
#include "support/loopback.h"
#include "support/tls_peer.h"

extern char **environ;

namespace quillsec::test {

command_result run_tool(std::vector<std::string> args, std::string_view stdin_data,
                        std::chrono::milliseconds timeout) {
  args.insert(args.begin(), QUILLSEC_TOOL_PATH);
  return run_command(args, stdin_data, timeout);
}

command_result run_tool_env(const std::vector<std::string> &env, std::vector<std::string> args,
                            std::string_view stdin_data) {
  // The env utility sets the NAME=value pairs and then runs the program, so the test process's own
  // environment stays as it was.
  std::vector<std::string> argv{"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(QUILLSEC_TOOL_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, stdin_data);
}

tool_pki::tool_pki() {
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    command_result r = run_command(args);
    // EXPECT_EQ records the failure but does not leave the function, so the result is returned as
    // well to stop the steps that follow.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0;
  };
  auto f = [&](const char *name) { return dir_.file(name); };
  write_file(f("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  write_file(f("client.ext"), "extendedKeyUsage=clientAuth\n");
  ok_ = true;
  for (const char *ca : {"ca", "other-ca"}) {
    // The && skips every later command once one has failed. -nodes leaves the key unencrypted, so
    // nothing asks for a passphrase.
    ok_ = ok_ && openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                          std::string("/CN=quillsec test ") + ca, "-keyout",
                          f((std::string(ca) + ".key").c_str()), "-out",
                          f((std::string(ca) + ".pem").c_str())});
  }
  // The stranger has the same extensions as the client but a different issuer, which is what a
  // server trusting only "ca" has to notice.
  const struct {
    const char *name, *subject, *ca, *ext;
  } leaves[] = {{"server", "/CN=localhost", "ca", "server.ext"},
                {"client", "/CN=quillsec test client", "ca", "client.ext"},
                {"stranger", "/CN=quillsec test stranger", "other-ca", "client.ext"}};
  for (const auto &l : leaves) {
    const std::string n = l.name, ca = l.ca;
    ok_ = ok_ && openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", l.subject, "-keyout",
                          f((n + ".key").c_str()), "-out", f((n + ".csr").c_str())});
    // The pointer difference is the row index, so server, client and stranger get the serials 100,
    // 101 and 102.
    ok_ = ok_ && openssl({"x509", "-req", "-days", "2", "-in", f((n + ".csr").c_str()), "-CA",
                          f((ca + ".pem").c_str()), "-CAkey", f((ca + ".key").c_str()),
                          "-set_serial", std::to_string(100 + (&l - leaves)), "-extfile", f(l.ext),
                          "-out", f((n + ".pem").c_str())});
  }
}

command_result s_client(int port, const std::vector<std::string> &args, std::string_view input) {
  // -quiet also keeps s_client from quitting at the end of its input, so a reply that arrives
  // after that is still read.
  std::vector<std::string> argv{"openssl", "s_client", "-connect",
                                "127.0.0.1:" + std::to_string(port), "-quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, input, std::chrono::seconds(30));
}

serve_child::serve_child(const std::vector<std::string> &args,
                         const std::vector<std::string> &env) {
  const std::string port_file = dir_.file("port");
  std::vector<std::string> argv{QUILLSEC_TOOL_PATH, "serve",  "--port", "0",
                                "--port-file",      port_file};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer to the strings in argv, which must not be changed or resized before the
  // spawn; the null entry ends the list.
  std::vector<char *> cargs;
  for (std::string &a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char **e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char *> cenv;
  for (std::string &e : env_strings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files instead of pipes, so the server cannot block on a full pipe that nobody
  // is reading.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dir_.file("stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, dir_.file("stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // pid_ is still -1 and port_ 0 here, so wait, stop and the destructor have nothing to act on.
  if (rc != 0) return;
  pid_ = pid;
  // If this deadline passes, port_ stays 0 but pid_ stays set, and the destructor still ends the
  // child.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_file(port_file);
    // The line feed marks a finished write: a read that catches only "432" of "43210\n" is ignored
    // and tried again 5 ms later.
    if (!text.empty() && text.back() == '\n') {
      port_ = std::stoi(text);
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up
      // The child has been reaped and its number may be reused, so it is forgotten before anything
      // can signal another process.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

serve_child::~serve_child() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught, so the blocking waitpid after it returns, and it leaves no zombie
    // behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Polls with WNOHANG because a plain waitpid has no time limit. On a time-out the child keeps
// running and pid_ stays set, which is how stop tells a time-out from an exit.
int serve_child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Death by a signal gives -1 too, since there is no exit status to report.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

int serve_child::stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = wait(std::chrono::seconds(30));
  // pid_ is cleared once wait has reaped the child, so a positive value means the time ran out;
  // status is then already -1.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return status;
}

std::string serve_child::err() const {
  return read_file(dir_.path() / "stderr");
}

std::string serve_child::out() const {
  return read_file(dir_.path() / "stdout");
}

namespace {

std::uint32_t be32(const std::string &s, std::size_t at) {
  // Going through unsigned char prevents sign extension: a byte 0x9E must add 0x9E, not
  // 0xFFFFFF9E.
  auto b = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void put_be32(std::string &s, std::uint32_t v) {
  s += static_cast<char>(v >> 24);
  s += static_cast<char>(v >> 16);
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}

std::string aes(const std::string &key, const std::string &in, bool encrypt) {
  unsigned char k[16] = {};
  std::memcpy(k, key.data(), std::min<std::size_t>(key.size(), 16));
  const unsigned char iv[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  ossl_unique<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // CBC padding adds 1 to 16 bytes, so 16 bytes of input become 32; the extra 32 bytes leave room
  // for that.
  std::string out(in.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto *o = reinterpret_cast<unsigned char *>(out.data());
  const auto *i = reinterpret_cast<const unsigned char *>(in.data());
  // Final writes after the n1 bytes from Update. When decrypting it also checks the padding, so a
  // damaged last block usually ends in the empty result.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &n1, i, static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return {};
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace

frame_fields read_fields(const std::string &frame) {
  frame_fields f{};
  // Too short for a header: all fields stay zero, so the magic cannot match.
  if (frame.size() < 32) return f;
  f.magic = be32(frame, 0);
  f.version = be32(frame, 4);
  f.sequence = be32(frame, 8);
  f.reserved = be32(frame, 12);
  f.cmd = be32(frame, 16);
  f.flag = be32(frame, 20);
  f.body_len = be32(frame, 24);
  f.tranlen = static_cast<std::int32_t>(be32(frame, 28));
  return f;
}

std::string md5_hex(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n comes back as 16 for MD5, which makes the 32 hex characters that the frame readers expect
  // after the body.
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return to_hex(digest, n);
}

// The body is sent as given: encrypted only sets the flag word, so the caller passes text that
// went through aes_encrypt. Length and MD5 cover those same bytes; a 16-byte body gives 32 + 16 +
// 32 = 80 bytes.
std::string make_frame(std::uint32_t cmd, const std::string &body, bool encrypted,
                       std::int32_t tranlen_word, std::uint32_t sequence) {
  std::string f;
  put_be32(f, magic);
  put_be32(f, 0x01000000u);
  put_be32(f, sequence);
  put_be32(f, 0);
  put_be32(f, cmd);
  put_be32(f, encrypted ? 0xFFFFFFFFu : 0u);
  put_be32(f, static_cast<std::uint32_t>(body.size()));
  put_be32(f, static_cast<std::uint32_t>(tranlen_word));
  return f + body + md5_hex(body);
}

std::string aes_encrypt(const std::string &key, const std::string &plain) {
  return aes(key, plain, true);
}

std::string aes_decrypt(const std::string &key, const std::string &cipher) {
  return aes(key, cipher, false);
}

namespace {

void set_timeouts(int fd) {
  // Five seconds for each call, not for the whole frame; a silent server then makes recv fail
  // instead of hanging the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool recv_all(int fd, char *p, std::size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    // TCP may deliver fewer bytes than asked for, hence the loop. Zero means the peer closed; a
    // negative value is an error or a time-out.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::string read_frame(int fd) {
  std::string header(32, '\0');
  if (!recv_all(fd, header.data(), header.size())) return {};
  const frame_fields f = read_fields(header);
  // A foreign magic or a length above 1 MiB cannot be followed, so the header alone is returned
  // for the test to inspect, and no huge buffer is allocated.
  if (f.magic != magic || f.body_len > 0x100000) return header;
  std::string rest(f.body_len + 32u, '\0');
  if (!recv_all(fd, rest.data(), rest.size())) return {};
  return header + rest;
}

std::string exchange_plain(int port, const std::string &frame) {
  fd_guard fd = connect_loopback(port);
  if (!fd) return {};
  set_timeouts(fd.get());
  if (!send_all(fd.get(), frame.data(), static_cast<int>(frame.size()))) return {};
  return read_frame(fd.get());
}

std::string exchange_tls(int port, const std::string &frame) {
  fd_guard fd = connect_loopback(port);
  if (!fd) return {};
  set_timeouts(fd.get());
  ossl_unique<SSL_CTX> ctx = peer_client_ctx();
  if (!ctx) return {};
  // Declared after fd and ctx, so it is released before both.
  ossl_unique<SSL> ssl = peer_connect(ctx.get(), fd.get());
  if (!ssl) return {};
  if (SSL_write(ssl.get(), frame.data(), static_cast<int>(frame.size())) !=
      static_cast<int>(frame.size())) {
    return {};
  }
  // The same two steps as in read_frame, but read through the TLS layer, since the raw socket
  // carries encrypted records.
  std::string header(32, '\0');
  if (!peer_read_all(ssl.get(), header.data(), 32)) return {};
  const frame_fields f = read_fields(header);
  if (f.magic != magic || f.body_len > 0x100000) return header;
  std::string rest(f.body_len + 32u, '\0');
  if (!peer_read_all(ssl.get(), rest.data(), static_cast<int>(rest.size()))) return {};
  SSL_shutdown(ssl.get());
  return header + rest;
}

}  // namespace quillsec::test
