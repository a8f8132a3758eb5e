// quillsec send against `quillsec serve` and against peers that misbehave.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/loopback.h"
#include "support/test_pki.h"
#include "tools/tool_support.h"

namespace quillsec::test {
namespace {

const std::string key16 = "0123456789abcdef";
const std::string key_env = "QUILLSEC_KEY=" + key16;

TEST(ToolSend, PlainAndTlsInModes0And1PrintTheReplyAndItsFigures) {
  test_pki pki;
  ASSERT_TRUE(pki.ok());
  serve_child plain({}, {key_env});
  serve_child tls({"--tls", "--cert", pki.cert_path(), "--privkey", pki.key_path()}, {key_env});
  ASSERT_NE(plain.port(), 0) << plain.err();
  ASSERT_NE(tls.port(), 0) << tls.err();
  for (bool use_tls : {false, true}) {
    for (const char *mode : {"0", "1"}) {
      std::vector<std::string> args{"send", "-m", mode, "-c", "7", "--body", "ping"};
      if (use_tls) args.push_back("--tls");
      args.push_back("127.0.0.1");
      args.push_back(std::to_string(use_tls ? tls.port() : plain.port()));
      command_result r = run_tool_env({key_env}, args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "ping");
      EXPECT_NE(r.err.find("reply: len=4 tranlen=0 result=0 (ok)"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(plain.stop(SIGTERM), 0);
  EXPECT_EQ(tls.stop(SIGTERM), 0);
  // The peers saw the command number and, for mode 1, an encrypted body.
  for (const std::string &err : {plain.err(), tls.err()}) {
    EXPECT_NE(err.find("cmd 7, 4 bytes plain -> 4 bytes plain"), std::string::npos) << err;
    EXPECT_NE(err.find("cmd 7, 4 bytes aes -> 4 bytes aes"), std::string::npos) << err;
    EXPECT_NE(err.find("stopped after 2 replies, 0 failed exchanges"), std::string::npos) << err;
  }
}

TEST(ToolSend, BodyFromFileOrStdinReplyToFileAndTranlen) {
  serve_child serve({"--reply-tranlen", "2", "-q"});
  ASSERT_NE(serve.port(), 0) << serve.err();
  const std::string port = std::to_string(serve.port());
  temp_dir dir;
  const std::string body = std::string("bin\0ary", 7) + std::string(200000, 'z');
  write_file(dir.file("body"), body);
  command_result a =
      run_tool({"send", "-f", dir.file("body"), "-o", dir.file("reply"), "127.0.0.1", port});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_TRUE(a.out.empty());
  EXPECT_EQ(read_file(dir.file("reply")), body);
  // The reply header's tranlen is its body length minus the peer's argument.
  EXPECT_NE(a.err.find("len=200007 tranlen=200005"), std::string::npos) << a.err;
  command_result b = run_tool({"send", "-t", "1", "127.0.0.1", port}, "from stdin");
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.out, "from stdin");
  EXPECT_EQ(serve.stop(SIGTERM), 0);
}

TEST(ToolSend, SpeaksIpv6ToAServerListeningOnIpv6) {
  serve_child serve({"--listen", "::1", "-q"});
  if (serve.port() == 0) GTEST_SKIP() << "no IPv6 loopback here: " << serve.err();
  EXPECT_EQ(serve.out(), "listening on [::1]:" + std::to_string(serve.port()) + "\n");
  command_result r = run_tool({"send", "--body", "over ipv6", "::1", std::to_string(serve.port())});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "over ipv6");
  EXPECT_EQ(serve.stop(SIGTERM), 0);
}

TEST(ToolSend, LibraryResultsBecomeTheExitStatus) {
  serve_child plain_peer({"-q"});  // no key: cannot read an encrypted request
  serve_child aes_peer({"--reply", "aes", "-q"}, {"QUILLSEC_KEY=fedcba9876543210"});
  ASSERT_NE(plain_peer.port(), 0) << plain_peer.err();
  ASSERT_NE(aes_peer.port(), 0) << aes_peer.err();
  int closed_port = 0;
  {
    loopback_listener gone;
    closed_port = gone.port();
  }
  loopback_listener silent;  // accepts in the kernel, never answers
  struct row {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  const row rows[] = {
      {{"send", "--body", "x", "127.0.0.1", std::to_string(closed_port)}, 2, "result=-2"},
      {{"send", "--body", "x", "--timeout", "300", "127.0.0.1", std::to_string(silent.port())},
       6,
       "result=-6"},
      {{"send", "-m", "1", "--body", "x", "127.0.0.1", std::to_string(plain_peer.port())},
       6,
       "result=-6"},
      {{"send", "--body", "x", "127.0.0.1", std::to_string(aes_peer.port())}, 11, "result=-11"},
      {{"send", "--max-reply", "4", "--body", "hello", "127.0.0.1",
        std::to_string(plain_peer.port())},
       12,
       "the body has 5 bytes (tranlen=0); raise --max-reply"},
  };
  for (const row &r : rows) {
    command_result res = run_tool_env({key_env}, r.args);
    EXPECT_EQ(res.exit_code, r.status) << r.message << "\n" << res.err;
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("detail: code="), std::string::npos) << res.err;
    EXPECT_TRUE(res.out.empty());
  }
}

TEST(ToolSend, BadArgumentsFailBeforeConnecting) {
  temp_dir dir;
  struct bad {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char *message;
  };
  const bad cases[] = {
      {{"send", "127.0.0.1"}, "", 64, "missing arguments"},
      {{"send", "--body", "x", "example.com", "80"}, "", 64, "not a numeric IPv4 or IPv6"},
      {{"send", "--body", "x", "127.0.0.1", "0"}, "", 64, "PORT: 0 is out of range"},
      {{"send", "--body", "x", "127.0.0.1", "65536"}, "", 64, "out of range"},
      {{"send", "--body", "x", "-m", "1", "127.0.0.1", "9"}, "", 64, "mode 1 needs an AES key"},
      {{"send", "--body", "x", "-f", "y", "127.0.0.1", "9"}, "", 64, "not both"},
      {{"send", "--timeout", "0", "--body", "x", "127.0.0.1", "9"}, "", 64, "out of range"},
      {{"send", "-f", dir.file("missing"), "127.0.0.1", "9"}, "", 66, "cannot read body"},
      {{"send", "127.0.0.1", "9"}, "", 65, "the body is empty"},
  };
  for (const bad &c : cases) {
    command_result r = run_tool(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quillsec::test
