// quillsec send through the client handle, end to end against `quillsec
// serve` with certificates made at test time: verification, pins, client
// certificates, resumption, many requests over threads, the deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "support/loopback.h"
#include "tools/tool_support.h"

namespace quillsec::test {
namespace {

// One set of keys and certificates is made before the first test and shared by the whole suite, so
// tests must leave its files as they are and write their own into a temp_dir. gtest calls
// SetUpTestSuite before the first test and TearDownTestSuite after the last, so pki() may be used
// inside a test but not while globals are initialised.
class ToolSendTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new tool_pki; }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static const tool_pki &pki() { return *pki_; }
  // Built on each call, because the paths exist once the suite is set up. The caller gets its own
  // vector and may add options, as the client certificate test does with --client-ca.
  static std::vector<std::string> server_args() {
    return {"--tls", "--cert", pki().file("server.pem"), "--privkey", pki().file("server.key"),
            "-q"};
  }
  // send --tls ... --body ping HOST PORT
  static command_result send(std::vector<std::string> args, const std::string &host, int port) {
    // The fixed options go in front and the target behind, so the caller passes just the options
    // that vary. args is a copy, so a row of a table that is passed in stays as it was.
    args.insert(args.begin(), {"send", "--tls", "--body", "ping"});
    args.push_back(host);
    args.push_back(std::to_string(port));
    return run_tool(args);
  }
  // The SHA-256 pin of a PEM key's public half, made by the openssl command.
  static std::string pin_of(const std::string &key_file) {
    // The pipeline writes the public key as DER, hashes it and encodes the 32 bytes as 44 Base64
    // characters; -A leaves out the line break, so the output can be joined to the prefix as it
    // is. The path stands in single quotes and so must not contain one.
    command_result r = run_command(
        {"/bin/sh", "-c",
         "openssl pkey -in '" + key_file +
             "' -pubout -outform DER | openssl dgst -sha256 -binary | openssl base64 -A"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return "sha256//" + r.out;
  }

 private:
  static tool_pki *pki_;
};
tool_pki *ToolSendTls::pki_ = nullptr;

TEST_F(ToolSendTls, VerificationAndPinsInWords) {
  ASSERT_TRUE(pki().ok());
  serve_child serve(server_args());
  ASSERT_NE(serve.port(), 0) << serve.err();
  const int port = serve.port();
  const std::string ca = pki().file("ca.pem");
  const std::string good_pin = pin_of(pki().file("server.key"));
  const std::string other_pin = pin_of(pki().file("client.key"));
  // A hashed CA folder, as openssl rehash makes it: <subject hash>.0.
  temp_dir capath;
  // OpenSSL looks a CA up in a folder by file name: the hash of its subject, a dot and a counter
  // that starts at 0. The command prints the hash with a line break, which is cut off below before
  // the name is put together.
  command_result hash = run_command({"openssl", "x509", "-hash", "-noout", "-in", ca});
  ASSERT_EQ(hash.exit_code, 0) << hash.err;
  write_file(capath.file(hash.out.substr(0, hash.out.find('\n')) + ".0"), read_file(ca));
  struct row {
    std::vector<std::string> args;
    std::string host;
    int status;
    std::string message;  // in the one failure line; empty for success
  };
  // Status 14 is a failed certificate check, 15 a pin that did not match. With `--verify chain`
  // the wrong peer name is accepted, because the name is not compared. A pin is enough without a
  // CA, and in a list parted by `;` one matching pin will do.
  const row rows[] = {
      {{"--cafile", ca}, "127.0.0.1", 0, ""},
      {{"--cafile", ca}, "localhost", 0, ""},  // a name; ::1 may refuse first
      {{"--cafile", ca, "--tls-max", "1.3"}, "127.0.0.1", 0, ""},
      {{"--capath", capath.path().string()}, "127.0.0.1", 0, ""},
      {{"--cafile", pki().file("other-ca.pem")},
       "127.0.0.1",
       14,
       "certificate verify failed: unable to get local issuer certificate"},
      {{"--cafile", ca, "--peer-name", "other.example"},
       "127.0.0.1",
       14,
       "certificate verify failed: hostname mismatch"},
      {{"--cafile", ca, "--peer-name", "127.0.0.2"},
       "127.0.0.1",
       14,
       "certificate verify failed: IP address mismatch"},
      {{"--cafile", ca, "--verify", "chain", "--peer-name", "other.example"}, "127.0.0.1", 0, ""},
      {{"--pin", good_pin}, "127.0.0.1", 0, ""},
      {{"--pin", other_pin + ";" + good_pin}, "127.0.0.1", 0, ""},
      {{"--pin", other_pin}, "127.0.0.1", 15, "no pin matched"},
  };
  for (const row &r : rows) {
    command_result res = send(r.args, r.host, port);
    SCOPED_TRACE(testing::Message() << r.host << " " << r.args.back() << "\n" << res.err);
    EXPECT_EQ(res.exit_code, r.status);
    if (r.status == 0) {
      EXPECT_EQ(res.out, "ping");
    } else {
      EXPECT_TRUE(res.out.empty());
      const std::string line =
          "quillsec send: " + r.host + ":" + std::to_string(port) + ": " + r.message + "\n";
      EXPECT_EQ(res.err, line);
    }
  }
  // -v tells what the session was and what was verified.
  command_result v = send({"-v", "--cafile", ca, "--tls-max", "1.3"}, "127.0.0.1", port);
  EXPECT_EQ(v.exit_code, 0);
  // The cipher is matched by its first letters, since TLS 1.3 suite names begin with `TLS_` and
  // the suite chosen depends on both sides. resumed=no is expected because this process makes its
  // first connection and has no earlier session to offer.
  EXPECT_NE(v.err.find("tls: TLSv1.3 cipher=TLS_"), std::string::npos) << v.err;
  EXPECT_NE(v.err.find("resumed=no peer=/CN=localhost verify=name (ok)\n"), std::string::npos)
      << v.err;
  EXPECT_EQ(serve.stop(SIGTERM), 0);
}

// Verified by default against the system's trust store, which knows no
// private CA; -k turns verification off; the pin that `serve` prints lets a
// client trust that server without a CA.
TEST_F(ToolSendTls, VerifiedByDefaultInsecureWithKAndThePinServePrints) {
  ASSERT_TRUE(pki().ok());
  serve_child serve(server_args());
  ASSERT_NE(serve.port(), 0) << serve.err();
  const std::string port = std::to_string(serve.port());
  const std::string pin = pin_of(pki().file("server.key"));
  // -q is among the server's arguments, yet these two lines must still come: clients need the port
  // from the first and can give the pin from the second to --pin. That pin is compared with the
  // one the openssl command works out from the same key.
  EXPECT_EQ(serve.out(), "listening on 127.0.0.1:" + port + "\npin: " + pin + "\n");
  const std::string other_pin = pin_of(pki().file("client.key"));
  const std::string ca = pki().file("ca.pem");
  struct row {
    std::vector<std::string> args;
    int status;
    std::string failure;  // after "quillsec send: 127.0.0.1:PORT: "
    std::string verify;   // the end of the -v line's "tls:", for a success
    std::string json;     // verified and verify_level in --json
  };
  // The JSON column pairs `verified` with a level: 0 without a chain check, 1 for the chain, 2 for
  // chain and name. A matching pin alone gives `True 0`, while -k gives `False 0`, so a reader has
  // to look at both values.
  const row rows[] = {
      {{}, 14, "certificate verify failed: unable to get local issuer certificate", "", "False 2"},
      {{"-k"}, 0, "", "verify=off\n", "False 0"},
      {{"--insecure"}, 0, "", "verify=off\n", "False 0"},
      {{"--pin", pin}, 0, "", "verify=off pin=ok\n", "True 0"},
      {{"--cafile", ca}, 0, "", "verify=name (ok)\n", "True 2"},
      {{"--cafile", ca, "--verify", "chain"}, 0, "", "verify=chain (ok)\n", "True 1"},
      // With a trust store the chain is checked besides the pin.
      {{"--pin", pin, "--cafile", pki().file("other-ca.pem")},
       14,
       "certificate verify failed: unable to get local issuer certificate",
       "",
       "False 2"},
      // Pins are checked also with -k.
      {{"-k", "--pin", other_pin}, 15, "no pin matched", "", "False 0"},
  };
  const char *fields =
      "import json, sys\n"
      "o = json.loads(sys.stdin.read())\n"
      "print(o['verified'], o['verify_level'])\n";
  // Python is needed for the JSON column alone, so a machine without it still runs the other
  // checks.
  const bool have_python = run_command({"/usr/bin/python3", "-c", "import json"}).exit_code == 0;
  for (const row &r : rows) {
    std::vector<std::string> args{"send", "--tls", "--body", "ping"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.insert(args.end(), {"127.0.0.1", port});
    command_result res = run_tool(args);
    SCOPED_TRACE(testing::Message() << (r.args.empty() ? "" : r.args.front()) << "\n" << res.err);
    EXPECT_EQ(res.exit_code, r.status);
    if (r.status == 0) {
      EXPECT_EQ(res.out, "ping");
      EXPECT_EQ(res.err, "");
      std::vector<std::string> verbose = args;
      // The new option goes in at begin() + 1 because `send` has to stay the first argument. The
      // list is copied here since args is used once more below, where --json is put in the same
      // place.
      verbose.insert(verbose.begin() + 1, "-v");
      command_result v = run_tool(verbose);
      // The expected text ends in a line break, so `verify=off` with something after it, such as
      // `pin=ok`, does not pass for the plain case.
      EXPECT_NE(v.err.find(" peer=/CN=localhost " + r.verify), std::string::npos) << v.err;
    } else {
      EXPECT_EQ(res.out, "");
      EXPECT_EQ(res.err, "quillsec send: 127.0.0.1:" + port + ": " + r.failure + "\n");
    }
    if (have_python) {
      args.insert(args.begin() + 1, "--json");
      command_result j = run_tool(args);
      command_result parsed = run_command({"/usr/bin/python3", "-c", fields}, j.out);
      EXPECT_EQ(parsed.out, r.json + "\n") << j.out;
    }
  }
  EXPECT_EQ(serve.stop(SIGTERM), 0);
}

TEST_F(ToolSendTls, ClientCertificateForAServerThatRequiresOne) {
  ASSERT_TRUE(pki().ok());
  std::vector<std::string> args = server_args();
  args.insert(args.end(), {"--client-ca", pki().file("ca.pem")});
  serve_child serve(args);
  ASSERT_NE(serve.port(), 0) << serve.err();
  command_result ok = send({"--cafile", pki().file("ca.pem"), "--cert", pki().file("client.pem"),
                            "--cert-key", pki().file("client.key")},
                           "127.0.0.1", serve.port());
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "ping");
  const std::string ca = pki().file("ca.pem");
  // First no certificate at all, then one that the server's CA did not issue. A non-zero status
  // will do, as the step in which the client learns of the refusal is left open; for the same
  // reason just the start of the line is compared.
  for (const std::vector<std::string> &who :
       {std::vector<std::string>{"--cafile", ca},
        std::vector<std::string>{"--cafile", ca, "--cert", pki().file("stranger.pem"), "--cert-key",
                                 pki().file("stranger.key")}}) {
    command_result refused = send(who, "127.0.0.1", serve.port());
    EXPECT_NE(refused.exit_code, 0) << refused.err;
    EXPECT_TRUE(refused.out.empty());
    EXPECT_EQ(
        refused.err.rfind("quillsec send: 127.0.0.1:" + std::to_string(serve.port()) + ": ", 0), 0u)
        << refused.err;
  }
  // A key that is not the certificate's is bad data, refused before
  // connecting; a missing file is told apart.
  command_result mismatch =
      send({"--cert", pki().file("client.pem"), "--cert-key", pki().file("server.key")},
           "127.0.0.1", serve.port());
  EXPECT_EQ(mismatch.exit_code, 65) << mismatch.err;
  EXPECT_NE(mismatch.err.find("the key does not belong to the certificate"), std::string::npos)
      << mismatch.err;
  command_result missing = send({"--cert", pki().file("client.pem"), "--cert-key", "nope.key"},
                                "127.0.0.1", serve.port());
  EXPECT_EQ(missing.exit_code, 66) << missing.err;
  EXPECT_NE(missing.err.find("nope.key: No such file or directory"), std::string::npos)
      << missing.err;
  EXPECT_EQ(serve.stop(SIGTERM), 0);
}

TEST_F(ToolSendTls, CountOverThreadsResumesAndJsonTellsTheSession) {
  ASSERT_TRUE(pki().ok());
  serve_child serve(server_args());
  ASSERT_NE(serve.port(), 0) << serve.err();
  const std::string port = std::to_string(serve.port());
  for (const char *max : {"1.2", "1.3"}) {
    SCOPED_TRACE(max);
    command_result many = run_tool({"send", "--tls", "-k", "--tls-max", max, "--body", "x",
                                    "--count", "24", "--concurrency", "4", "127.0.0.1", port});
    EXPECT_EQ(many.exit_code, 0) << many.err;
    EXPECT_NE(many.out.find("requests: 24 ok, 0 failed"), std::string::npos) << many.out;
    EXPECT_NE(many.out.find("requests/s, p50 "), std::string::npos) << many.out;
    // The space before the 0 matters: without it `10 resumed` or `20 resumed` would match too. At
    // least one of the 24 requests has to resume a session; how many do depends on how the 4 that
    // run at once overlap.
    EXPECT_EQ(many.out.find(" 0 resumed"), std::string::npos) << many.out;
    // --no-reuse is the counter-check: all 4 handshakes must be full. Without --concurrency a
    // single thread does the work, as the summary says.
    command_result fresh = run_tool({"send", "--tls", "-k", "--tls-max", max, "--no-reuse",
                                     "--body", "x", "--count", "4", "127.0.0.1", port});
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_NE(fresh.out.find("over 1 thread: "), std::string::npos) << fresh.out;
    EXPECT_NE(fresh.out.find("handshakes: 4 full, 0 resumed"), std::string::npos) << fresh.out;
  }
  if (run_command({"/usr/bin/python3", "-c", "import json"}).exit_code == 0) {
    // Two requests, one after the other: the first makes a full handshake and the second resumes
    // its session, hence False and then True in the last column. The version is held to 1.2 so
    // that the expected text is fixed; the cipher is just tested for not being empty.
    command_result j =
        run_tool({"send", "--tls", "--tls-max", "1.2", "--cafile", pki().file("ca.pem"), "--json",
                  "--body", "x", "--count", "2", "127.0.0.1", port});
    EXPECT_EQ(j.exit_code, 0) << j.err;
    EXPECT_EQ(j.err, "");  // only the JSON
    const char *script =
        "import json, sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    o = json.loads(line)\n"
        "    print(o['result'], o['tls_version'], o['cipher'] != '', o['resumed'])\n";
    command_result parsed = run_command({"/usr/bin/python3", "-c", script}, j.out);
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
    EXPECT_EQ(parsed.out, "0 TLSv1.2 True False\n0 TLSv1.2 True True\n") << j.out;
  }
  EXPECT_EQ(serve.stop(SIGTERM), 0);
}

TEST_F(ToolSendTls, DeadlineEndsARequestToASilentPeer) {
  loopback_listener silent;  // accepts in the kernel, never answers
  const auto start = std::chrono::steady_clock::now();
  // --timeout is set to 60 s so that it cannot be what ends the request; the 300 ms of --deadline
  // pass first. Status 13 sets this apart from the 6 that an expired --timeout gives.
  command_result r = run_tool({"send", "--deadline", "300", "--timeout", "60000", "--body", "x",
                               "127.0.0.1", std::to_string(silent.port())});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 13) << r.err;
  // The line names the step the deadline passed in.
  EXPECT_EQ(r.err.rfind("quillsec send: 127.0.0.1:" + std::to_string(silent.port()) +
                            ": deadline passed during receive after ",
                        0),
            0u)
      << r.err;
  EXPECT_LT(took, std::chrono::seconds(30));  // well before the 60 s wait would end
}

TEST_F(ToolSendTls, BadTlsOptionsFailBeforeConnecting) {
  temp_dir dir;
  // The file exists and can be read, which separates two kinds of failure below: 65 for content
  // without a certificate, 66 for a path that is not there.
  const std::string not_pem = dir.file("notes.txt");
  write_file(not_pem, "no certificate here\n");
  struct bad {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  // The numbers 100001 and 65 are one above the upper limits of 100000 and 64. The files x.pem and
  // ca.pem are not made here, yet 64 is expected and not 66: options that do not fit together are
  // reported before a file is read. The bad names have a dot at the start, two in a row, or a dot
  // alone.
  const bad cases[] = {
      {{"send", "--cafile", "x.pem", "--body", "x", "127.0.0.1", "9"}, 64, "--cafile needs --tls"},
      {{"send", "--tls", "--verify", "all", "--body", "x", "127.0.0.1", "9"},
       64,
       "--verify must be none, chain or name"},
      {{"send", "--tls", "--tls-max", "1.1", "--body", "x", "127.0.0.1", "9"},
       64,
       "--tls-max must be 1.2 or 1.3"},
      {{"send", "--tls", "--pin", "md5//x", "--body", "x", "127.0.0.1", "9"},
       64,
       "--pin: pins: expected sha256// followed by 44 Base64 characters"},
      // A file that is there but holds no certificate is bad data.
      {{"send", "--tls", "--cafile", not_pem, "--body", "x", "127.0.0.1", "9"},
       65,
       "notes.txt: no PEM certificate in the file"},
      {{"send", "--tls", "--cafile", "/nonexistent/ca.pem", "--body", "x", "127.0.0.1", "9"},
       66,
       "cannot read the CA certificates: /nonexistent/ca.pem: No such file or directory"},
      {{"send", "--tls", "-k", "--cafile", "ca.pem", "--body", "x", "127.0.0.1", "9"},
       64,
       "-k turns verification off; --cafile has no use with it"},
      {{"send", "-k", "--body", "x", "127.0.0.1", "9"}, 64, "--insecure needs --tls"},
      {{"send", "--tls", "--peer-name", ".peer-a.test", "--body", "x", "127.0.0.1", "9"},
       64,
       "--peer-name '.peer-a.test' is not a host name: it has an empty label"},
      {{"send", "--tls", "--peer-name", "a..b", "--body", "x", "127.0.0.1", "9"},
       64,
       "empty label"},
      {{"send", "--tls", "--body", "x", ".", "9"}, 64, "HOST '.' is not a host name"},
      {{"send", "--concurrency", "2", "--body", "x", "127.0.0.1", "9"},
       64,
       "--concurrency needs --count"},
      {{"send", "--threads", "2", "--body", "x", "127.0.0.1", "9"}, 64, "--threads needs --count"},
      {{"send", "--count", "2", "--concurrency", "100001", "--body", "x", "127.0.0.1", "9"},
       64,
       "--concurrency: 100001 is out of range (1 to 100000)"},
      {{"send", "--count", "2", "--threads", "65", "--body", "x", "127.0.0.1", "9"},
       64,
       "--threads: 65 is out of range (1 to 64)"},
  };
  for (const bad &c : cases) {
    command_result r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quillsec::test
