// quillsec send against `quillsec serve` and against peers that misbehave.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/loopback.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"
#include "tools/tool_support.h"

namespace quillsec::test {
namespace {

// Sixteen characters, so sixteen bytes, handed to the tool as its AES key. key_env is built from
// it and goes to `serve` as well as `send`, so that each side can read what the other encrypts. It
// must stay above key_env, because objects in one file are initialised in the order they are
// written.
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
      if (use_tls) args.insert(args.end(), {"--tls", "-k"});  // a self-signed test peer
      args.push_back("127.0.0.1");
      args.push_back(std::to_string(use_tls ? tls.port() : plain.port()));
      command_result r = run_tool_env({key_env}, args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Only the body, and nothing on standard error.
      EXPECT_EQ(r.out, "ping");
      EXPECT_EQ(r.err, "");
    }
  }
  // Both servers are stopped before their logs are searched, because the summary line is written
  // when a server ends. The exit status 0 shows that SIGTERM counts as an orderly stop and not as
  // a failure.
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
  // The length 7 is given because the literal holds a NUL: built from the bare literal, the string
  // would end after `bin`. With 200000 more bytes the body is 200007 long, so this request covers
  // both binary data and a body of some size.
  const std::string body = std::string("bin\0ary", 7) + std::string(200000, 'z');
  write_file(dir.file("body"), body);
  command_result a =
      run_tool({"send", "-v", "-f", dir.file("body"), "-o", dir.file("reply"), "127.0.0.1", port});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_TRUE(a.out.empty());
  EXPECT_EQ(read_file(dir.file("reply")), body);
  // -v: the reply header's tranlen is its body length minus the peer's
  // argument.
  EXPECT_NE(a.err.find("reply: len=200007 tranlen=200005 result=0 (ok)"), std::string::npos)
      << a.err;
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

// Each failure is one line in words on standard error, and the library's
// result negated is the exit status.
TEST(ToolSend, FailuresAreOneLineInWordsAndTheResultIsTheExitStatus) {
  serve_child plain_peer({"-q"});  // no key: cannot read an encrypted request
  // This server encrypts its replies even to plain requests, and under another key than the one
  // the client gets from key_env. The client therefore receives a reply that it cannot decode,
  // which is the row with status 11.
  serve_child aes_peer({"--reply", "aes", "-q"}, {"QUILLSEC_KEY=fedcba9876543210"});
  ASSERT_NE(plain_peer.port(), 0) << plain_peer.err();
  ASSERT_NE(aes_peer.port(), 0) << aes_peer.err();
  int closed_port = 0;
  {
    // The listener lives for this block alone. Once it is gone nothing listens on its port, and
    // the kernel refuses a connection to it, which the first row and the -v run at the end need.
    loopback_listener gone;
    closed_port = gone.port();
  }
  loopback_listener silent;  // accepts in the kernel, never answers
  const std::string at = "quillsec send: 127.0.0.1:";
  struct row {
    std::vector<std::string> args;
    int port;
    int status;
    std::string message;  // after "quillsec send: 127.0.0.1:PORT: "
  };
  // The statuses tell the steps apart: 2 for connecting, 6 for waiting or receiving, 11 for
  // decoding, 12 for a bad header or a body above the limit. In the last row `hello` comes back as
  // 5 bytes against --max-reply 4, and the message names that size.
  const row rows[] = {
      {{"send", "--body", "x"}, closed_port, 2, "TCP connection failed: Connection refused"},
      {{"send", "--body", "x", "--timeout", "300"},
       silent.port(),
       6,
       "waiting for the socket failed or timed out"},
      {{"send", "-m", "1", "--body", "x"},
       plain_peer.port(),
       6,
       "receive failed or the peer closed the connection"},
      {{"send", "--body", "x"}, aes_peer.port(), 11, "decoding the reply failed"},
      {{"send", "--max-reply", "4", "--body", "hello"},
       plain_peer.port(),
       12,
       "bad reply header, or the reply is larger than the reply buffer: the body has 5 bytes "
       "(tranlen=0); raise --max-reply"},
  };
  for (const row &r : rows) {
    std::vector<std::string> args = r.args;
    args.push_back("127.0.0.1");
    args.push_back(std::to_string(r.port));
    command_result res = run_tool_env({key_env}, args);
    EXPECT_EQ(res.exit_code, r.status) << r.message << "\n" << res.err;
    const std::string prefix = at + std::to_string(r.port) + ": " + r.message;
    EXPECT_EQ(res.err.rfind(prefix, 0), 0u) << res.err;
    // The first newline has to be the last character. For empty output both sides would be npos
    // and agree, so it is the prefix check above that rules out silence.
    EXPECT_EQ(res.err.find('\n'), res.err.size() - 1) << "one line: " << res.err;
    EXPECT_TRUE(res.out.empty());
  }
  // A name that does not resolve has its own message and status. A label of
  // 64 characters is refused by the resolver without asking any server.
  const std::string unresolvable = std::string(64, 'a') + ".test";
  command_result lookup = run_tool({"send", "--body", "x", unresolvable, "4000"});
  EXPECT_EQ(lookup.exit_code, 68) << lookup.err;
  EXPECT_EQ(lookup.err.rfind("quillsec send: could not resolve host " + unresolvable + ": ", 0), 0u)
      << lookup.err;
  EXPECT_EQ(lookup.err.find('\n'), lookup.err.size() - 1) << "one line: " << lookup.err;
  // -v adds the library's lines and the numbers of the detail error.
  command_result v =
      run_tool({"send", "-v", "--body", "x", "127.0.0.1", std::to_string(closed_port)});
  EXPECT_EQ(v.exit_code, 2);
  EXPECT_NE(v.err.find("detail: code=4 ssl_error=0 sys_error="), std::string::npos) << v.err;
  EXPECT_NE(v.err.find("SSL ERROR\t<ssl_tcp_client::tcp_connect>"), std::string::npos) << v.err;
}

// Runs Debian's python3 on the tool's standard output: every line must be one
// JSON object; prints for each "result|result_text|detail|cmd|tranlen|
// request_len|reply_len|ms>=0|verified|verify_level|reason" (reason "-" when
// absent).
std::string parse_json_lines(const std::string &out) {
  // json.loads raises on a line that is not JSON, and a failed assertion ends the script too, so
  // both show as a non-zero exit. The types are compared with `type(x) is int` because in Python a
  // bool also passes isinstance for int. The time varies from run to run, so it is printed as the
  // outcome of `ms >= 0`.
  const char *script =
      "import json, sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    o = json.loads(line)\n"
      "    assert isinstance(o, dict)\n"
      "    for k in ('result', 'cmd', 'tranlen', 'request_len', 'reply_len'):\n"
      "        assert type(o[k]) is int, k\n"
      "    assert isinstance(o['ms'], (int, float))\n"
      "    d = o['detail']\n"
      "    assert len(d) == 3 and all(type(x) is int for x in d)\n"
      "    assert type(o['verified']) is bool and type(o['verify_level']) is int\n"
      "    print('|'.join([str(o['result']), o['result_text'], ','.join(map(str, d)),\n"
      "        str(o['cmd']), str(o['tranlen']), str(o['request_len']), str(o['reply_len']),\n"
      "        str(o['ms'] >= 0), str(o['verified']), str(o['verify_level']),\n"
      "        o.get('reason', '-')]))\n";
  command_result r = run_command({"/usr/bin/python3", "-c", script}, out);
  // A failure is recorded, but the function still returns what was printed. Empty input gives
  // empty output and status 0, so callers have to compare the returned text with the lines they
  // expect.
  EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << out;
  return r.out;
}

TEST(ToolSend, JsonIsOneObjectPerRequestOnStandardOutput) {
  if (run_command({"/usr/bin/python3", "-c", "import json"}).exit_code != 0) {
    GTEST_SKIP() << "no /usr/bin/python3 with its json module";
  }
  serve_child serve({"-q", "--reply-cmd", "9", "--reply-tranlen", "2"});
  ASSERT_NE(serve.port(), 0) << serve.err();
  temp_dir dir;
  // The reply body goes to the file, so standard output holds the JSON alone. The figures expected
  // below follow from the options: the body with its quotes is 15 bytes, which gives both lengths,
  // and --reply-tranlen 2 makes the tranlen 15 - 2 = 13.
  command_result ok = run_tool({"send", "--json", "-c", "5", "--body", "a \"quoted\" body", "-o",
                                dir.file("reply"), "127.0.0.1", std::to_string(serve.port())});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(read_file(dir.file("reply")), "a \"quoted\" body");
  // cmd is the reply's command (the server answers under 9). Plain TCP:
  // nothing verified.
  EXPECT_EQ(parse_json_lines(ok.out), "0|success|0,0,0|9|13|15|15|True|False|0|-\n");
  EXPECT_EQ(ok.err, "");

  int closed_port = 0;
  {
    loopback_listener gone;
    closed_port = gone.port();
  }
  command_result bad =
      run_tool({"send", "-j", "--body", "xyz", "127.0.0.1", std::to_string(closed_port)});
  EXPECT_EQ(bad.exit_code, 2);
  // The result is the exit status with its sign turned, -2 against 2. No reply came, so command,
  // tranlen and reply length are 0, while the request length still tells the 3 bytes of `xyz`. The
  // 111 is ECONNREFUSED on Linux.
  EXPECT_EQ(parse_json_lines(bad.out),
            "-2|connecting or the TLS handshake failed|4,0,111|0|0|3|0|True|False|0|TCP connection "
            "failed: Connection refused\n");
  // Only the JSON: the reason is in it.
  EXPECT_EQ(bad.err, "");
  EXPECT_EQ(serve.stop(SIGTERM), 0);
}

TEST(ToolSend, TheReplyLineComesWithVerboseAndANoBodyTerminalIsTold) {
  serve_child serve({"-q"});
  ASSERT_NE(serve.port(), 0) << serve.err();
  const std::string port = std::to_string(serve.port());
  const std::string reply_line = "reply: len=2 tranlen=0 result=0 (ok) time=";
  for (const char *flag : {"-q", "-v"}) {
    command_result r = run_tool({"send", flag, "--body", "hi", "127.0.0.1", port});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hi");
    EXPECT_EQ(r.err.find(reply_line) != std::string::npos, std::string(flag) == "-v") << r.err;
  }
  command_result both = run_tool({"send", "-v", "-q", "--body", "hi", "127.0.0.1", port});
  EXPECT_EQ(both.err.find(reply_line), std::string::npos) << both.err;
  // Standard input on a terminal: the tool says it waits for the body there.
  // A pseudo-terminal from python3 gives it an end of input at once.
  const std::string script =
      "import os, pty, subprocess, sys\n"
      "m, s = pty.openpty()\n"
      "p = subprocess.Popen(sys.argv[1:], stdin=s, stdout=subprocess.PIPE, "
      "stderr=subprocess.PIPE)\n"
      "os.close(s)\n"
      "os.write(m, b'\\x04')\n"
      "out, err = p.communicate(timeout=30)\n"
      "sys.stdout.write(err.decode() + 'status=%d' % p.returncode)\n";
  // With -c the script finds the tool and its arguments in sys.argv[1:]. The byte 4 it writes is
  // the terminal's end-of-input character; at the start of a line it makes the tool's read return
  // nothing, so the body is empty and the tool ends with 65.
  command_result t = run_command({"/usr/bin/python3", "-c", script, QUILLSEC_TOOL_PATH, "send",
                                  "127.0.0.1", std::to_string(serve.port())});
  // The script prints the tool's status as text and itself ends with 0, so a non-zero status here
  // comes from the script, for example when no terminal could be opened.
  if (t.exit_code != 0) GTEST_SKIP() << "no pseudo-terminal here: " << t.err;
  EXPECT_NE(t.out.find("reading the request body from standard input"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("status=65"), std::string::npos) << t.out;
  // Not on a terminal, nothing is said.
  command_result piped = run_tool({"send", "127.0.0.1", std::to_string(serve.port())}, "x");
  EXPECT_EQ(piped.err.find("reading the request body"), std::string::npos) << piped.err;
  EXPECT_EQ(serve.stop(SIGTERM), 0);
}

// A TLS 1.3-only peer refuses the tool's TLS 1.2: the line carries
// OpenSSL's reason for the refusal.
TEST(ToolSend, ARefusedHandshakeNamesOpensslsReason) {
  test_pki pki;
  ASSERT_TRUE(pki.ok());
  // Lowest and highest version are both TLS 1.3 while the tool is held to 1.2, so there is no
  // common version and the server answers the client's first message with an alert.
  ossl_unique<SSL_CTX> ctx = peer_server_ctx(pki, TLS1_3_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(ctx);
  loopback_listener listener;
  // The lambda holds references to ctx and listener, so the thread object is declared after them:
  // locals are destroyed in reverse order, and the thread object goes first.
  peer_thread peer([&] {
    fd_guard fd = listener.accept(20000);
    if (fd) peer_accept(ctx.get(), fd.get());
  });
  command_result r = run_tool({"send", "--tls", "--tls-max", "1.2", "-k", "--body", "x",
                               "127.0.0.1", std::to_string(listener.port())});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quillsec send: 127.0.0.1:" + std::to_string(listener.port()) +
                       ": TLS handshake failed: tlsv1 alert protocol version\n");
}

TEST(ToolSend, BadArgumentsFailBeforeConnecting) {
  temp_dir dir;
  struct bad {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char *message;
  };
  // The statuses sort the causes: 64 for wrong arguments, 65 for an empty body, 66 for a file that
  // cannot be read. The ports 0 and 65536 are the nearest values outside the range 1 to 65535.
  const bad cases[] = {
      {{"send", "127.0.0.1"}, "", 64, "missing arguments"},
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
