// The library against the openssl command line's own TLS server and
// client, over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quillsec.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/run_command.h"
#include "support/test_pki.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// gets this process's environment.
extern char **environ;

namespace quillsec::test {
namespace {

const unsigned char *bytes(const char *s) {
  return reinterpret_cast<const unsigned char *>(s);
}

// `openssl s_server -rev` on an ephemeral loopback port, serving one
// connection (it sends every line back reversed). Killed on destruction if
// still running.
class s_server {
 public:
  // Blocks until the child has reported its port. If it cannot be started or reports nothing
  // within 30 seconds, port() stays 0, which the test checks before connecting.
  explicit s_server(const test_pki &pki) : out_(dir_.file("out")) {
    std::vector<std::string> argv = {
        "openssl", "s_server",     "-accept",  "127.0.0.1:0", "-cert", pki.cert_path(),
        "-key",    pki.key_path(), "-naccept", "1",           "-rev"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions run in the order they were added, so stderr follows stdout into the file and
    // output() shows error messages too.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    // These pointers lead into the strings of argv, which must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Failure is told by a nonzero return value and leaves pid_ unspecified; -1 makes the loop
    // below and the destructor skip the child.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_file(out_);
      const auto at = text.find("ACCEPT 127.0.0.1:");
      const auto end = at == std::string::npos ? at : text.find('\n', at);
      if (end != std::string::npos) {
        port_ = std::stoi(text.substr(at + 17, end - at - 17));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  ~s_server() {
    // Without this check, a pid of -1 would make waitpid and kill act on more than this child.
    if (pid_ <= 0) return;
    // It ends by itself after its one connection; wait a little for that.
    int status = 0;
    // At most 200 waits of 10 ms, about 2 seconds. After a kill the second waitpid is still
    // needed, to reap the child.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  s_server(const s_server &) = delete;
  s_server &operator=(const s_server &) = delete;

  int port() const { return port_; }
  std::string output() const { return read_file(out_); }

 private:
  // Stays ahead of out_, whose initialiser takes a path from it: members are initialised in order
  // of declaration.
  temp_dir dir_;
  std::string out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(OpensslServer, ClientSessionExchangesAndVerifiesNames) {
  ssl_init();
  test_pki pki;
  ASSERT_TRUE(pki.ok());
  s_server server(pki);
  ASSERT_NE(server.port(), 0) << server.output();
  fd_guard sock = connect_loopback(server.port());
  ASSERT_TRUE(sock);
  log_capture log;
  hssl_ctx ctx = ssl_create(0);
  hssl_socket s = ssl_connect(ctx, sock.get());
  ASSERT_NE(s, nullptr) << log.dump();
  EXPECT_EQ(ssl_verify_cert(s, pki.subject().c_str(), pki.issuer().c_str()), 0);
  // The 15 bytes include the newline, without which the server would not have a full line to
  // reverse.
  EXPECT_EQ(ssl_send(s, bytes("hello quillsec\n"), 15), 15);
  std::string got;
  unsigned char buf[64];
  // The reply may arrive in pieces, so reading goes on until the newline, for at most 100 reads.
  for (int i = 0; i < 100 && got.find('\n') == std::string::npos; ++i) {
    const int n = ssl_recv(s, buf, sizeof buf);
    ASSERT_GT(n, 0) << log.dump();
    got.append(reinterpret_cast<char *>(buf), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "ceslliuq olleh\n");
  EXPECT_EQ(ssl_close(s), 0);
  sock.reset();
  ssl_destroy(ctx);
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  ssl_uninit();
}

// The parameter is the TLS version name. It selects the client's option and is also the text
// expected in the client's report.
class OpensslClient : public ::testing::TestWithParam<const char *> {};

TEST_P(OpensslClient, ServerSessionAccepts) {
  const std::string version = GetParam();
  ssl_init();
  test_pki pki;
  ASSERT_TRUE(pki.ok());
  hssl_ctx ctx = ssl_create(1);
  ASSERT_EQ(ssl_set_cert(ctx, pki.cert_path().c_str(), SSL_FILETYPE_PEM, pki.key_path().c_str(),
                         SSL_FILETYPE_PEM),
            0);
  loopback_listener listener;
  command_result client;
  // The client needs a thread of its own: run_command returns its result only when the client has
  // ended, while the handshake has to be answered here.
  std::thread t([&] {
    client = run_command(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
         "-brief", version == "TLSv1.2" ? "-tls1_2" : "-tls1_3"},
        "ping\n", std::chrono::seconds(20));
  });
  fd_guard sock = listener.accept(10000);
  ASSERT_TRUE(sock);
  log_capture log;
  hssl_socket s = ssl_accept(ctx, sock.get());
  // Not fatal, because the socket must still be closed and the thread joined; a null session just
  // skips the read loop and ssl_close.
  EXPECT_NE(s, nullptr);
  std::string got;
  unsigned char buf[64];
  for (int i = 0; s != nullptr && i < 100 && got.find('\n') == std::string::npos; ++i) {
    const int n = ssl_recv(s, buf, sizeof buf);
    if (n <= 0) break;
    got.append(reinterpret_cast<char *>(buf), static_cast<std::size_t>(n));
  }
  if (s != nullptr) ssl_close(s);
  sock.reset();
  // The thread writes the client result, so it may be read only after this join.
  t.join();
  EXPECT_EQ(got, "ping\n");
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err;
  EXPECT_NE((client.out + client.err).find("Protocol version: " + version), std::string::npos)
      << client.out << client.err;
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  ssl_destroy(ctx);
  ssl_uninit();
}

INSTANTIATE_TEST_SUITE_P(Versions, OpensslClient, ::testing::Values("TLSv1.2", "TLSv1.3"),
                         [](const auto &p) {
                           // GoogleTest allows no dot in a test name, so "TLSv1.2" cannot be used
                           // as it is. The std::string makes this a comparison of text, not of
                           // pointers.
                           return std::string(p.param == std::string("TLSv1.2") ? "Tls12"
                                                                                : "Tls13");
                         });

}  // namespace
}  // namespace quillsec::test
