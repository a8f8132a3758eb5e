// The quillsec program's command line: dispatch, help, -v and the errors
// every subcommand shares.
#include <gtest/gtest.h>

#include "quillsec.h"
#include "tools/tool_support.h"

namespace quillsec::test {
namespace {

TEST(ToolCli, HelpListsEveryCommandAndEachCommandHasItsOwn) {
  command_result r = run_tool({"--help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char *cmd : tool_commands) {
    // The spaces on both sides make the match a whole entry: "  pack " cannot be found inside "
    // unpack ", so a command missing from the list is not hidden by a longer name.
    EXPECT_NE(r.out.find(std::string("  ") + cmd + " "), std::string::npos) << cmd;
    for (const char *form : {"--help", "-h"}) {
      command_result h = run_tool({cmd, form});
      EXPECT_EQ(h.exit_code, 0) << cmd << " " << h.err;
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test; text found further in gives npos and fails.
      EXPECT_EQ(h.out.rfind(std::string("usage: quillsec ") + cmd, 0), 0u) << h.out;
      EXPECT_NE(h.out.find("--verbose"), std::string::npos) << cmd;
    }
    command_result via_help = run_tool({"help", cmd});
    EXPECT_EQ(via_help.exit_code, 0);
    // Comparing the two outputs ties the forms together, so help text can be reworded without
    // touching this test.
    EXPECT_EQ(via_help.out, run_tool({cmd, "--help"}).out);
  }
}

TEST(ToolCli, VersionShowsTheToolTheLibraryAndOpenssl) {
  for (const char *form : {"--version", "-V"}) {
    command_result r = run_tool({form});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string v = QUILLSEC_VERSION_STRING;
    // The first two lines must match exactly, line feeds included, while the third stops at
    // "OpenSSL 3." so that an update within that major version still passes.
    EXPECT_EQ(r.out.rfind(
                  "quillsec " + v + "\nlibrary " + std::string(ssl_version()) + "\nOpenSSL 3.", 0),
              0u)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(ToolCli, BadCommandLinesFailWithUsageStatusAndAClearMessage) {
  struct bad {
    std::vector<std::string> args;
    const char *message;
  };
  // Most rows sit on an edge of the parser. "-1" after --cmd is taken as its value and not as an
  // option, 4294967296 is one more than 32 bits hold, and "1x" shows that a number with trailing
  // text is refused whole. The empty row expects the usage text on stderr, with a failing status.
  const bad cases[] = {
      {{}, "usage: quillsec"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"pack", "--frobnicate"}, "unknown option --frobnicate"},
      {{"pack", "-Z"}, "unknown option -Z"},
      {{"pack", "--cmd"}, "--cmd needs a value N"},
      {{"pack", "--cmd", "abc"}, "--cmd: 'abc' is not a number"},
      {{"pack", "--cmd", "-1"}, "--cmd: -1 is out of range"},
      {{"pack", "--cmd", "4294967296"}, "out of range"},
      {{"pack", "--mode=1x"}, "not a number"},
      {{"pack", "--header"}, "unknown option --header"},
      {{"unpack", "a", "b"}, "unexpected argument 'b'"},
      {{"pack", "--help=yes"}, "--help takes no value"},
      // The key never comes from the command line.
      {{"pack", "--key", "0123456789abcdef"}, "never taken from the command line"},
      {{"serve", "--key=0123456789abcdef"}, "never taken from the command line"},
      {{"pack", "--key-env", "QUILLSEC_TEST_SURELY_UNSET"},
       "environment variable QUILLSEC_TEST_SURELY_UNSET is not set"},
  };
  for (const bad &c : cases) {
    command_result r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, 64) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Stdout has to stay empty on failure, or a pipeline would take the message for frame data.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST(ToolCli, VerboseShowsTheLibraryLogAndOtherwiseItIsSilent) {
  // Without -v the library's lines (start-up, and the decoder's error) are
  // dropped; with -v, before or after the command, they reach stderr.
  const std::string frame = make_frame(1, aes_encrypt("0123456789abcdef", "hi"), true, 0);
  // The frame is encrypted under one 16-byte key and the environment supplies another, so decoding
  // has to fail and give the library an error to log. All inputs are fixed, so each run sees the
  // same failure.
  for (const auto &env : {std::vector<std::string>{"QUILLSEC_KEY=fedcba9876543210"}}) {
    command_result quiet = run_tool_env(env, {"unpack"}, frame);
    EXPECT_EQ(quiet.exit_code, 65);
    // Both log lines looked for below begin with "SSL ", so this one search rules out either. The
    // tool's own message may still be there.
    EXPECT_EQ(quiet.err.find("SSL "), std::string::npos) << quiet.err;

    for (auto args :
         {std::vector<std::string>{"-v", "unpack"}, std::vector<std::string>{"unpack", "-v"},
          std::vector<std::string>{"unpack", "--verbose"}}) {
      command_result loud = run_tool_env(env, args, frame);
      EXPECT_EQ(loud.exit_code, 65);
      EXPECT_NE(loud.err.find("SSL INFO \t<ssl_init>"), std::string::npos) << loud.err;
      EXPECT_NE(loud.err.find("SSL ERROR\t<ssl_parse_packet>"), std::string::npos) << loud.err;
      EXPECT_NE(loud.err.find("DecryptMsg failed."), std::string::npos) << loud.err;
    }
  }
}

}  // namespace
}  // namespace quillsec::test
