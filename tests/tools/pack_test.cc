// quillsec pack and unpack, checked against frames and AES bodies made with
// OpenSSL alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/tool_support.h"

namespace quillsec::test {
namespace {

// Exactly 16 bytes, so the key is used as it stands; the short-key check further down covers
// padding.
const std::string key16 = "0123456789abcdef";

TEST(ToolPack, PlainFrameHasTheHeaderBodyAndDigestOfTheLayout) {
  struct row {
    std::string body;
    std::string cmd, tranlen;
    std::uint32_t want_cmd;
    std::int32_t want_tranlen;
  };
  // In the second row a 5-byte body with tranlen 2 gives 5 - 2 = 3. In the third the body is 1000
  // + 2 = 1002 bytes and tranlen is -5, so 1002 + 5 = 1007. The first row shows that 0 is not
  // subtracted: the header carries 0, not 5. The third also takes the largest 32-bit cmd, and its
  // explicit length of 2 keeps the zero byte in the body.
  const row rows[] = {
      {"hello", "7", "0", 7, 0},
      {"hello", "0x10", "2", 16, 3},  // the header carries body length - tranlen
      {std::string(1000, 'x') + std::string("\0\xff", 2), "4294967295", "-5", 4294967295u, 1007},
  };
  for (const row &r : rows) {
    command_result res = run_tool({"pack", "--cmd", r.cmd, "--tranlen", r.tranlen}, r.body);
    ASSERT_EQ(res.exit_code, 0) << res.err;
    // 64 is the 32-byte header in front of the body plus the 32 hex digits of the MD5 digest
    // behind it.
    ASSERT_EQ(res.out.size(), r.body.size() + 64);
    const frame_fields f = read_fields(res.out);
    EXPECT_EQ(f.magic, magic);
    EXPECT_EQ(f.version, 0x01000000u);
    EXPECT_EQ(f.reserved, 0u);
    EXPECT_EQ(f.cmd, r.want_cmd);
    EXPECT_EQ(f.flag, 0u);
    EXPECT_EQ(f.body_len, r.body.size());
    EXPECT_EQ(f.tranlen, r.want_tranlen);
    EXPECT_EQ(res.out.substr(32, r.body.size()), r.body);
    EXPECT_EQ(res.out.substr(32 + r.body.size()), md5_hex(r.body));
  }
}

TEST(ToolPack, BodyFromOptionFileOrStdinAndFrameToFile) {
  temp_dir dir;
  write_file(dir.file("body"), "from a file");
  command_result a = run_tool({"pack", dir.file("body"), "-o", dir.file("frame")});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  // With -o the frame goes to the file alone; a copy on stdout would upset callers that read it.
  EXPECT_TRUE(a.out.empty());
  EXPECT_EQ(read_file(dir.file("frame")).substr(32, 11), "from a file");
  command_result b = run_tool({"pack", "--body", "from an option"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.out.substr(32, 14), "from an option");
  // A lone "-" names stdin as the body, while the tests that give no body argument reach stdin by
  // default.
  command_result c = run_tool({"pack", "-"}, "from stdin");
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(c.out.substr(32, 10), "from stdin");
}

TEST(ToolPack, Mode1EncryptsUnderTheKeyFromAFileOrTheEnvironment) {
  temp_dir dir;
  // One trailing line feed in a key file is not part of the key.
  write_file(dir.file("key"), key16 + "\n");
  const std::string body = "secret body";
  // The same body goes through three sources of the key: a file, the default variable and a
  // variable named by --key-env. The loop then holds all three to identical expectations.
  const std::vector<command_result> runs = {
      run_tool({"pack", "-m", "1", "--key-file", dir.file("key")}, body),
      run_tool_env({"QUILLSEC_KEY=" + key16}, {"pack", "--mode", "1"}, body),
      run_tool_env({"DEVICE_KEY=" + key16}, {"pack", "--mode", "1", "--key-env", "DEVICE_KEY"},
                   body),
  };
  for (const command_result &r : runs) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const frame_fields f = read_fields(r.out);
    EXPECT_EQ(f.flag, 0xFFFFFFFFu);
    // The 11 bytes of "secret body" are padded to one 16-byte block, which makes the frame 32 + 16
    // + 32 = 80 bytes, with the digest starting at 48.
    ASSERT_EQ(f.body_len, 16u);
    ASSERT_EQ(r.out.size(), 80u);
    const std::string cipher = r.out.substr(32, 16);
    // Byte equality works only because the same key and body give the same ciphertext each time; a
    // random element in the encryption would break this check.
    EXPECT_EQ(cipher, aes_encrypt(key16, body));
    // The digest covers the body as it is sent, so under AES it is taken over the ciphertext and
    // not the plain text.
    EXPECT_EQ(r.out.substr(48), md5_hex(cipher));
  }
  // A short key is zero-padded to 16 bytes, as the library does.
  command_result shortkey = run_tool_env({"QUILLSEC_KEY=abc"}, {"pack", "-m", "1"}, body);
  ASSERT_EQ(shortkey.exit_code, 0) << shortkey.err;
  EXPECT_EQ(aes_decrypt(std::string("abc") + std::string(13, '\0'), shortkey.out.substr(32, 16)),
            body);
}

TEST(ToolPack, RefusesWhatNoReaderWouldAccept) {
  temp_dir dir;
  // The file holds only the line feed that is dropped from a key file, so the key left over is
  // empty.
  write_file(dir.file("empty-key"), "\n");
  struct bad {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char *message;
  };
  // The statuses tell the causes apart: 64 for the command line, 65 for the data, 66 for input
  // that cannot be read and 73 for output that cannot be created. A missing body file given
  // together with --body yields 64, so the conflict is reported ahead of the read. A missing key
  // file fails even though no mode asks for a key. 0x100001 is one byte over the limit of 1048576.
  const bad cases[] = {
      {{"pack"}, "", 65, "the body is empty"},
      {{"pack", "-m", "1"}, "x", 64, "mode 1 needs an AES key"},
      {{"pack", "-m", "2"}, "x", 64, "mode 2 needs an AES key"},
      {{"pack", "-m", "1", "--key-file", dir.file("empty-key")}, "x", 64, "is empty"},
      {{"pack", dir.file("missing")}, "", 66, "cannot read body"},
      {{"pack", "--key-file", dir.file("missing")}, "x", 66, "cannot read key file"},
      {{"pack", "--body", "x", dir.file("missing")}, "", 64, "not both"},
      {{"pack"}, std::string(0x100001, 'x'), 65, "larger than 1048576"},
      {{"pack", "-o", dir.file("no/such/dir")}, "x", 73, "cannot write"},
  };
  for (const bad &c : cases) {
    command_result r = run_tool(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // The largest body a frame carries: 1048576 plain, 1048575 under AES.
  EXPECT_EQ(run_tool({"pack"}, std::string(0x100000, 'x')).exit_code, 0);
  // Padding adds at least one byte. 1048576 is already a multiple of 16, so it grows by a whole
  // block to 1048592 and no longer fits, while 1048575 pads to exactly 1048576.
  command_result aes_big =
      run_tool_env({"QUILLSEC_KEY=" + key16}, {"pack", "-m", "1"}, std::string(0x100000, 'x'));
  EXPECT_EQ(aes_big.exit_code, 65);
  EXPECT_NE(aes_big.err.find("too large"), std::string::npos) << aes_big.err;
}

TEST(ToolUnpack, DecodesFramesOfAnIndependentEncoder) {
  // Sequence, cmd, body length and tranlen (77, 9, 10 and 3) all differ, so fields read in the
  // wrong order would show up in the header line.
  const std::string plain = make_frame(9, "plain body", false, 3, 77);
  command_result a = run_tool({"unpack", "-H"}, plain);
  ASSERT_EQ(a.exit_code, 0) << a.err;
  // The -H line goes to stderr, which leaves stdout holding the body and nothing else.
  EXPECT_EQ(a.out, "plain body");
  EXPECT_NE(a.err.find("sequence=77 cmd=9 flag=plain body_len=10 tranlen=3 decoded_len=10 "
                       "trailer=matches"),
            std::string::npos)
      << a.err;

  const std::string encrypted = make_frame(2, aes_encrypt(key16, "aes body"), true, 0);
  temp_dir dir;
  write_file(dir.file("frame"), encrypted);
  write_file(dir.file("key"), key16);
  // No mode is given to unpack: the flag in the frame decides whether the body is decrypted. The
  // key file has no line feed this time, so both forms are covered.
  command_result b =
      run_tool({"unpack", dir.file("frame"), "--key-file", dir.file("key"), "-o", dir.file("out")});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_TRUE(b.out.empty());
  EXPECT_EQ(read_file(dir.file("out")), "aes body");
}

TEST(ToolUnpack, RoundTripsWhatPackMade) {
  // The length of 10 is needed because the text starts with a zero byte and would otherwise end
  // there. The carriage return, line feed and 0xff show that nothing is translated on the way.
  const std::string body = std::string("\0binary\r\n\xff", 10) + std::string(5000, 'b');
  for (const char *mode : {"0", "1"}) {
    command_result packed =
        run_tool_env({"QUILLSEC_KEY=" + key16}, {"pack", "-m", mode, "-c", "5"}, body);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    // The key is set in both rounds, so the plain one also shows that a key at hand does not make
    // unpack decrypt an unencrypted body.
    command_result unpacked = run_tool_env({"QUILLSEC_KEY=" + key16}, {"unpack"}, packed.out);
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    EXPECT_EQ(unpacked.out, body);
    EXPECT_TRUE(unpacked.err.empty()) << unpacked.err;
  }
}

TEST(ToolUnpack, BadFramesFailWithDataStatusAndSayWhy) {
  const std::string good = make_frame(1, "body", false, 0);
  std::string bad_magic = good;
  bad_magic[0] = 0x12;
  std::string too_long = good;
  // The body length sits at offset 24 with its high byte first: 00 10 00 01 is 1048577, one over
  // the limit. Few bytes follow, yet the expected message is about the announced length, so that
  // check must come before the one for truncation.
  too_long.replace(24, 4, std::string("\x00\x10\x00\x01", 4));
  const std::string empty_body = make_frame(1, "", false, 0);
  const std::string encrypted = make_frame(1, aes_encrypt(key16, "body"), true, 0);
  struct bad {
    std::string input;
    std::vector<std::string> env;
    const char *message;
  };
  // 31 bytes is one short of a header, and dropping the last byte of a good frame cuts into its
  // trailer. The last row has the right key but 20 body bytes, which is not a whole number of AES
  // blocks.
  const bad cases[] = {
      {"", {}, "a frame starts with a 32-byte header"},
      {good.substr(0, 31), {}, "a frame starts with a 32-byte header"},
      {bad_magic, {}, "not a frame: the magic is 0x12baace9"},
      {too_long, {}, "announces 1048577 body bytes"},
      {good.substr(0, good.size() - 1), {}, "truncated frame"},
      {empty_body, {}, "empty body"},
      {encrypted, {}, "the body is encrypted: give the AES key"},
      {encrypted, {"QUILLSEC_KEY=fedcba9876543210"}, "cannot decode the body (wrong key"},
      {make_frame(1, "not a multiple of 16", true, 0),
       {"QUILLSEC_KEY=" + key16},
       "cannot decode the body"},
  };
  for (const bad &c : cases) {
    command_result r =
        c.env.empty() ? run_tool({"unpack"}, c.input) : run_tool_env(c.env, {"unpack"}, c.input);
    EXPECT_EQ(r.exit_code, 65) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(ToolUnpack, WarnsOfTrailingBytesAndAForeignTrailerButDecodes) {
  command_result extra = run_tool({"unpack"}, make_frame(1, "body", false, 0) + "junk");
  ASSERT_EQ(extra.exit_code, 0) << extra.err;
  EXPECT_EQ(extra.out, "body");
  EXPECT_NE(extra.err.find("4 bytes after the frame are ignored"), std::string::npos);

  std::string damaged = make_frame(1, "body", false, 0);
  // The trailer starts at 32 + 4 = 36, so offset 40 is its fifth digit. Choosing between 'a' and
  // 'b' makes sure that the byte changes whatever the digest holds there.
  damaged[40] = damaged[40] == 'a' ? 'b' : 'a';
  command_result r = run_tool({"unpack", "-H"}, damaged);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "body");
  EXPECT_NE(r.err.find("the trailer does not match"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("trailer=differs"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quillsec::test

namespace quillsec::test {
namespace {

// Several frames one after another, from a pipe or a file: each body in
// order, a header line for each, and a damaged later frame named by its
// place in the stream.
TEST(ToolUnpack, ReadsAStreamOfFrames) {
  const std::string key = "0123456789abcdef";
  // An encrypted frame between two plain ones shows that the flag is honoured frame by frame and
  // not taken once for the stream.
  const std::string stream = make_frame(1, "one", false, 0) +
                             make_frame(2, aes_encrypt(key, "two"), true, 0) +
                             make_frame(3, "three", false, 0);
  command_result piped = run_tool_env({"QUILLSEC_KEY=" + key}, {"unpack", "-H"}, stream);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, "onetwothree");
  for (const char *cmd : {"cmd=1 ", "cmd=2 flag=aes", "cmd=3 "}) {
    EXPECT_NE(piped.err.find(cmd), std::string::npos) << cmd << "\n" << piped.err;
  }
  temp_dir dir;
  // Four bytes are too few for another header. After a complete frame they bring a warning and
  // status 0, whereas a short first header is an error.
  write_file(dir.file("frames"), stream + "tail");
  command_result file =
      run_tool_env({"QUILLSEC_KEY=" + key}, {"unpack", dir.file("frames"), "-o", dir.file("out")});
  ASSERT_EQ(file.exit_code, 0) << file.err;
  EXPECT_EQ(read_file(dir.file("out")), "onetwothree");
  EXPECT_NE(file.err.find("4 bytes after the last of 3 frames are ignored"), std::string::npos)
      << file.err;

  const std::string cut = make_frame(1, "one", false, 0) + make_frame(2, "two", false, 0);
  // Cutting 5 bytes leaves frame 2 with an incomplete trailer. Frame 1 has been written by then,
  // so a caller can find usable output together with status 65.
  command_result truncated = run_tool({"unpack"}, cut.substr(0, cut.size() - 5));
  EXPECT_EQ(truncated.exit_code, 65);
  EXPECT_EQ(truncated.out, "one");
  EXPECT_NE(truncated.err.find("truncated frame 2:"), std::string::npos) << truncated.err;
  // Without a key the plain first frame gets through, and the error names body 2, the first one
  // that needs it.
  command_result encrypted = run_tool({"unpack"}, stream);
  EXPECT_EQ(encrypted.exit_code, 65);
  EXPECT_NE(encrypted.err.find("the body 2 is encrypted"), std::string::npos) << encrypted.err;
}

}  // namespace
}  // namespace quillsec::test
