// quillsec pack / unpack: build a frame from a body, or read one back, between
// files and the standard streams, with the library's packet functions.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "frame_view.h"
#include "quillsec.h"

namespace quillsec::tool {

const command_def pack_def{
    "pack",
    "[options] [FILE]",
    "build a frame from a body",
    "Reads the body from FILE (default: standard input, also \"-\") or --body and\n"
    "writes the frame (32-byte header, body, 32-byte MD5 trailer) to standard\n"
    "output or --out. Mode 1 encrypts the body with AES-128-CBC under the key.",
    {
        {"body", 'b', "TEXT", "use TEXT as the body instead of reading FILE"},
        {"out", 'o', "FILE", "write the frame to FILE instead of standard output"},
        {"cmd", 'c', "N", "command number in the header (default 0)"},
        {"tranlen", 't', "N", "tranlen argument: the header carries body length - N (default 0)"},
        {"mode", 'm', "N", "0 plain (default), 1 AES-128-CBC; other values plain, key required"},
        key_file_option,
        key_env_option,
    },
    0,
    1,
};

const command_def unpack_def{
    "unpack",
    "[options] [FILE]",
    "decode a frame into its body",
    "Reads one frame from FILE (default: standard input, also \"-\") and writes its\n"
    "body, decrypted when the header says so, to standard output or --out.\n"
    "Bytes after the frame are ignored with a warning; a trailer that does not\n"
    "match the body is reported but accepted, as every reader does.",
    {
        {"out", 'o', "FILE", "write the body to FILE instead of standard output"},
        {"header", 'H', nullptr, "print the header's fields on standard error"},
        key_file_option,
        key_env_option,
    },
    0,
    1,
};

namespace {

std::string input_path(const args &a) {
  return a.positional().empty() ? std::string("-") : a.positional().front();
}

}  // namespace

int run_pack(const args &a) {
  const int mode = static_cast<int>(a.integer("mode", 0, INT_MIN, INT_MAX));
  const auto cmd = static_cast<unsigned int>(a.integer("cmd", 0, 0, UINT_MAX));
  const int tranlen = static_cast<int>(a.integer("tranlen", 0, INT_MIN, INT_MAX));
  aes_key key = load_key(a);
  if (mode != 0 && key.empty()) {
    fail(exit_usage, "mode " + std::to_string(mode) +
                         " needs an AES key: --key-file FILE, --key-env NAME or $QUILLSEC_KEY");
  }
  bytes body;
  if (auto text = a.value("body")) {
    if (!a.positional().empty()) fail(exit_usage, "give the body as --body or as FILE, not both");
    body.assign(text->begin(), text->end());
  } else {
    body = read_input(input_path(a), static_cast<std::size_t>(max_frame_body), "body");
  }
  check_body_size(static_cast<std::int64_t>(body.size()), mode);

  library_session lib;
  bytes frame(static_cast<std::size_t>(
      encoded_length(static_cast<std::int64_t>(body.size()), mode) + frame_overhead));
  int frame_len = static_cast<int>(frame.size());
  ssl_msg msg{cmd, body.data(), static_cast<int>(body.size()), tranlen};
  int rc = ssl_generate_packet(frame.data(), &frame_len, key.c_str(), mode, &msg);
  if (rc != 0) {
    fail(exit_software,
         "ssl_generate_packet failed with " + std::to_string(rc) + " (-v shows the library's log)");
  }
  write_output(a.value("out").value_or("-"), frame.data(), static_cast<std::size_t>(frame_len));
  return exit_ok;
}

int run_unpack(const args &a) {
  aes_key key = load_key(a);
  const std::string path = input_path(a);
  // One frame at most, plus some slack for what follows it.
  bytes in =
      read_input(path, static_cast<std::size_t>(2 * (max_frame_body + frame_overhead)), "frame");
  if (in.size() < static_cast<std::size_t>(frame_header_size)) {
    fail(exit_data, "the input has " + std::to_string(in.size()) +
                        " bytes; a frame starts with a 32-byte header");
  }
  const frame_header h = read_frame_header(in.data());
  if (h.magic != frame_magic) {
    char text[96];
    std::snprintf(text, sizeof text, "not a frame: the magic is 0x%08" PRIx32 ", not 0x%08" PRIx32,
                  h.magic, frame_magic);
    fail(exit_data, text);
  }
  if (h.body_len > max_frame_body) {
    fail(exit_data, "the header announces " + std::to_string(h.body_len) +
                        " body bytes; readers accept at most " + std::to_string(max_frame_body));
  }
  if (h.body_len == 0) fail(exit_data, "the frame has an empty body, which no reader accepts");
  const std::int64_t frame_len = h.frame_len();
  if (static_cast<std::int64_t>(in.size()) < frame_len) {
    fail(exit_data, "truncated frame: the header announces " + std::to_string(h.body_len) +
                        " body bytes, so the frame has " + std::to_string(frame_len) +
                        " bytes, but the input has " + std::to_string(in.size()));
  }
  if (static_cast<std::int64_t>(in.size()) > frame_len) {
    std::fprintf(stderr, "quillsec unpack: warning: %lld bytes after the frame are ignored\n",
                 static_cast<long long>(in.size()) - static_cast<long long>(frame_len));
  }

  library_session lib;
  bytes body(h.body_len);
  ssl_msg msg{0, body.data(), static_cast<int>(body.size()), 0};
  int rc = ssl_parse_packet(in.data(), static_cast<int>(frame_len), key.c_str(), 0, &msg);
  if (rc == -3) {
    if (h.encrypted() && key.empty()) {
      fail(exit_data,
           "the body is encrypted: give the AES key (--key-file, --key-env or $QUILLSEC_KEY)");
    }
    fail(exit_data, std::string("cannot decode the body") +
                        (h.encrypted() ? " (wrong key or damaged ciphertext?)" : "") +
                        "; -v shows the library's log");
  }
  if (rc != 0)
    fail(exit_data,
         "the library rejected the frame (ssl_parse_packet: " + std::to_string(rc) + ")");

  // Readers never compare the trailer with the body; the tool says so when
  // they differ, since it usually means damage on the way.
  char digest[64] = {};
  int digest_len = 0;
  const unsigned char *trailer = in.data() + frame_header_size + h.body_len;
  bool trailer_ok = ssl_md5_digest(in.data() + frame_header_size, static_cast<int>(h.body_len),
                                   digest, &digest_len) == 0 &&
                    digest_len == frame_trailer_size &&
                    std::memcmp(digest, trailer, frame_trailer_size) == 0;
  if (!trailer_ok) {
    std::fprintf(stderr,
                 "quillsec unpack: warning: the trailer does not match the MD5 digest of the "
                 "body\n");
  }
  if (a.has("header")) {
    std::fprintf(stderr,
                 "magic=0x%08" PRIx32 " version=0x%08" PRIx32 " sequence=%" PRIu32 " cmd=%" PRIu32
                 " flag=%s body_len=%" PRIu32 " tranlen=%" PRId32 " decoded_len=%d trailer=%s\n",
                 h.magic, h.version, h.sequence, h.cmd, h.encrypted() ? "aes" : "plain", h.body_len,
                 h.tranlen, msg.len, trailer_ok ? "matches" : "differs");
  }
  write_output(a.value("out").value_or("-"), body.data(), static_cast<std::size_t>(msg.len));
  return exit_ok;
}

}  // namespace quillsec::tool
