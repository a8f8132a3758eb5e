// quillsec pack / unpack: build a frame from a body, or read one back, between
// files and the standard streams, with the library's packet functions.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "commands.h"
#include "frame_view.h"
#include "quillsec.h"

namespace quillsec::tool {

// Converts between bodies and frames, one frame per run when packing and a whole stream of them
// when unpacking. Packing settles the options, key and body first, then has the library fill a
// buffer sized in advance. Unpacking reads a header to learn the frame's length, reads the
// remainder, has the library decode it and writes the body before it looks for the next header.
// Bodies are therefore already written when a later frame turns out to be bad. Errors leave by
// exception, and the reader and writer objects close their files on the way out.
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
    "decode frames into their bodies",
    "Reads frames one after another from FILE (default: standard input, also\n"
    "\"-\") and writes each body, decrypted when its header says so, to standard\n"
    "output or --out, in order. Bytes after the last frame that do not start\n"
    "another frame are ignored with a warning; a trailer that does not match the\n"
    "body is reported but accepted, as every reader does.",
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

// Maps a missing FILE to "-", the name that the readers take for standard input.
std::string input_path(const args &a) {
  return a.positional().empty() ? std::string("-") : a.positional().front();
}

}  // namespace

// Nothing is written until the frame is complete, so a bad option, key or body leaves an existing
// output file as it was.
int run_pack(const args &a) {
  const int mode = static_cast<int>(a.integer("mode", 0, INT_MIN, INT_MAX));
  // The range is checked on a 64-bit value before the cast, so a number too large for the field is
  // refused instead of wrapping round.
  const auto cmd = static_cast<unsigned int>(a.integer("cmd", 0, 0, UINT_MAX));
  const int tranlen = static_cast<int>(a.integer("tranlen", 0, INT_MIN, INT_MAX));
  aes_key key = load_key(a);
  // Covers all modes but 0, including those that leave the body plain, and fails before any input
  // is read.
  if (mode != 0 && key.empty()) {
    fail(exit_usage, "mode " + std::to_string(mode) +
                         " needs an AES key: --key-file FILE, --key-env NAME or $QUILLSEC_KEY");
  }
  bytes body;
  // A --body that is given but empty still counts as given, so standard input isn't read in its
  // place.
  if (auto text = a.value("body")) {
    if (!a.positional().empty()) fail(exit_usage, "give the body as --body or as FILE, not both");
    body.assign(text->begin(), text->end());
  } else {
    body = read_input(input_path(a), static_cast<std::size_t>(max_frame_body), "body");
  }
  // read_input limits the raw body, but encoding can push it over the limit. A body of 1048576
  // bytes fits in mode 0, while mode 1 pads it to 1048592, so the largest body for mode 1 is
  // 1048575 bytes.
  check_body_size(static_cast<std::int64_t>(body.size()), mode);

  library_session lib;
  // Sized for the encoded body: 20 bytes in mode 1 become 32, and with the 64 bytes of overhead
  // the frame takes 96.
  bytes frame(static_cast<std::size_t>(
      encoded_length(static_cast<std::int64_t>(body.size()), mode) + frame_overhead));
  // Goes in as the buffer's capacity and is read back after the call as the number of bytes to
  // write.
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

namespace {

// The frames of one input, read one after another from a file or a pipe.
class frame_reader {
 public:
  explicit frame_reader(const std::string &path)
      : name_(path == "-" ? std::string("standard input") : path),
        f_(path == "-" ? stdin : std::fopen(path.c_str(), "rb")) {
    // Runs right after fopen in the initialiser list, while errno still holds its reason.
    if (!f_) fail(exit_no_input, "cannot read frame " + path + ": " + std::strerror(errno));
  }
  ~frame_reader() {
    // stdin belongs to the process, so it is left open.
    if (f_ && f_ != stdin) std::fclose(f_);
  }
  frame_reader(const frame_reader &) = delete;
  frame_reader &operator=(const frame_reader &) = delete;

  // Reads up to n more bytes into buf; returns how many came (fewer only at
  // the end of the input).
  std::size_t read(unsigned char *buf, std::size_t n) {
    // A return of 0 from fread means either the end of the input or an error; the ferror check
    // after the loop tells them apart, so that a read error is never taken for a short input.
    std::size_t got = 0;
    while (got < n) {
      const std::size_t r = std::fread(buf + got, 1, n - got, f_);
      if (r == 0) break;
      got += r;
    }
    if (std::ferror(f_)) {
      fail(exit_no_input, "cannot read frame " + name_ + ": " + std::strerror(errno));
    }
    return got;
  }
  // Counts and drops what is left.
  long long skip_rest() {
    // Reads in pieces, so the input can be of any length without being held in memory. A piece
    // that isn't full marks the end: with 70000 bytes left, the reads give 65536 and 4464, and the
    // second one returns the total.
    unsigned char chunk[65536];
    long long n = 0;
    for (;;) {
      const std::size_t r = read(chunk, sizeof chunk);
      n += static_cast<long long>(r);
      if (r < sizeof chunk) return n;
    }
  }

 private:
  std::string name_;
  std::FILE *f_;
};

// The output, opened once for every body of the input.
class body_writer {
 public:
  // Opening truncates an existing file at once, even if no body is written later.
  explicit body_writer(const std::string &path)
      : name_(path == "-" ? std::string("standard output") : path),
        f_(path == "-" ? stdout : std::fopen(path.c_str(), "wb")) {
    if (!f_) fail(exit_cant_create, "cannot write " + path + ": " + std::strerror(errno));
  }
  ~body_writer() {
    if (f_ && f_ != stdout) std::fclose(f_);
  }
  body_writer(const body_writer &) = delete;
  body_writer &operator=(const body_writer &) = delete;

  void write(const unsigned char *data, std::size_t len) {
    // Flushing after each body brings a full disk or closed pipe to light here, at the body that
    // hit it, and not at exit. fflush stands on the left of && so that it runs even when fwrite
    // has failed. An empty body skips fwrite, since its data pointer may be null.
    bool ok = len == 0 || std::fwrite(data, 1, len, f_) == len;
    ok = std::fflush(f_) == 0 && ok;
    if (!ok) fail(exit_cant_create, "cannot write " + name_ + ": " + std::strerror(errno));
  }
  void close() {
    // f_ is set to null before the result of fclose is known, so the destructor can't close the
    // same stream again after a failure here. Don't call write() after this for a file, as f_ is
    // then null.
    if (f_ != stdout && std::fclose(std::exchange(f_, nullptr)) != 0) {
      fail(exit_cant_create, "cannot write " + name_ + ": " + std::strerror(errno));
    }
  }

 private:
  std::string name_;
  std::FILE *f_;
};

}  // namespace

// The input is opened before the output, so a missing input file fails before the output file is
// truncated.
int run_unpack(const args &a) {
  aes_key key = load_key(a);
  frame_reader in(input_path(a));
  body_writer out(a.value("out").value_or("-"));
  library_session lib;
  // Frames one after another; each must be whole. Bytes after the last frame
  // that do not start another are ignored with a warning.
  for (long long index = 0;; ++index) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about
    // "literal" + std::string.
    std::string which, prefix;
    // Messages about the first frame carry no number, as most inputs hold just one. For the
    // second, index is 1, so which is " 2" and prefix is "frame 2: ".
    if (index > 0) {
      which.append(" ").append(std::to_string(index + 1));
      prefix.append("frame").append(which).append(": ");
    }
    unsigned char head[frame_header_size];
    const std::size_t got = in.read(head, sizeof head);
    // The input ended exactly at a frame boundary, which is the normal way out of the loop.
    if (got == 0 && index > 0) break;
    const frame_header h = read_frame_header(head);
    // After at least one good frame, a short or foreign header is trailing data and not an error.
    // The count adds the header bytes already taken to the rest: 10 stray bytes give got = 10 and
    // nothing more to skip.
    if (index > 0 && (got < sizeof head || h.magic != frame_magic)) {
      const long long extra = static_cast<long long>(got) + in.skip_rest();
      std::fprintf(stderr, "quillsec unpack: warning: %lld bytes after the %s are ignored\n", extra,
                   index == 1 ? "frame" : ("last of " + std::to_string(index) + " frames").c_str());
      break;
    }
    if (got < sizeof head) {
      fail(exit_data,
           "the input has " + std::to_string(got) + " bytes; a frame starts with a 32-byte header");
    }
    if (h.magic != frame_magic) {
      char text[96];
      std::snprintf(text, sizeof text,
                    "not a frame: the magic is 0x%08" PRIx32 ", not 0x%08" PRIx32, h.magic,
                    frame_magic);
      fail(exit_data, text);
    }
    // body_len comes from the input, so it is limited before it sizes any buffer. This also keeps
    // the later casts to int in range, as a frame has at most 1048576 + 64 bytes.
    if (h.body_len > max_frame_body) {
      fail(exit_data, prefix + "the header announces " + std::to_string(h.body_len) +
                          " body bytes; readers accept at most " + std::to_string(max_frame_body));
    }
    if (h.body_len == 0) {
      fail(exit_data, prefix + "the frame has an empty body, which no reader accepts");
    }
    const std::int64_t frame_len = h.frame_len();
    bytes frame(static_cast<std::size_t>(frame_len));
    // The library wants the whole frame in one piece, so the header that was already read is put
    // back in front of the rest.
    std::memcpy(frame.data(), head, sizeof head);
    const std::size_t rest = in.read(frame.data() + sizeof head, frame.size() - sizeof head);
    if (rest < frame.size() - sizeof head) {
      fail(exit_data, "truncated frame" + which + ": the header announces " +
                          std::to_string(h.body_len) + " body bytes, so the frame has " +
                          std::to_string(frame_len) + " bytes, but the input has " +
                          std::to_string(rest + sizeof head));
    }

    // The encoded length is enough room, as removing the padding only shortens a body. With
    // body_len 32 holding 20 bytes of text, msg.len goes in as 32 and comes back as 20.
    bytes body(h.body_len);
    ssl_msg msg{0, body.data(), static_cast<int>(body.size()), 0};
    int rc = ssl_parse_packet(frame.data(), static_cast<int>(frame_len), key.c_str(), 0, &msg);
    if (rc == -3) {
      // The same result code covers several causes, so the header's flag and the presence of a key
      // are used to choose the most helpful message.
      if (h.encrypted() && key.empty()) {
        fail(exit_data, "the body" + which +
                            " is encrypted: give the AES key (--key-file, --key-env or "
                            "$QUILLSEC_KEY)");
      }
      fail(exit_data, "cannot decode the body" + which +
                          (h.encrypted() ? " (wrong key or damaged ciphertext?)" : "") +
                          "; -v shows the library's log");
    }
    if (rc != 0) {
      fail(exit_data, "the library rejected the frame" + which +
                          " (ssl_parse_packet: " + std::to_string(rc) + ")");
    }

    // Readers never compare the trailer with the body; the tool says so when
    // they differ, since it usually means damage on the way.
    char digest[64] = {};
    int digest_len = 0;
    // The trailer follows the body directly: with body_len 32 it starts at offset 64 and ends with
    // the frame at 96.
    const unsigned char *trailer = frame.data() + frame_header_size + h.body_len;
    // The digest is taken over the body as it travels, before decryption, so the check doesn't
    // depend on the key. It is compared as 32 characters of text, and a failed digest call counts
    // as a mismatch.
    bool trailer_ok = ssl_md5_digest(frame.data() + frame_header_size, static_cast<int>(h.body_len),
                                     digest, &digest_len) == 0 &&
                      digest_len == frame_trailer_size &&
                      std::memcmp(digest, trailer, frame_trailer_size) == 0;
    if (!trailer_ok) {
      std::fprintf(stderr,
                   "quillsec unpack: warning: the trailer%s does not match the MD5 digest of the "
                   "body\n",
                   which.c_str());
    }
    // body_len is the length on the wire and decoded_len the length after decoding, so they differ
    // for a padded body. Standard error keeps this line out of a body written to standard output.
    if (a.has("header")) {
      std::fprintf(stderr,
                   "magic=0x%08" PRIx32 " version=0x%08" PRIx32 " sequence=%" PRIu32 " cmd=%" PRIu32
                   " flag=%s body_len=%" PRIu32 " tranlen=%" PRId32 " decoded_len=%d trailer=%s\n",
                   h.magic, h.version, h.sequence, h.cmd, h.encrypted() ? "aes" : "plain",
                   h.body_len, h.tranlen, msg.len, trailer_ok ? "matches" : "differs");
    }
    // Writes msg.len bytes and not body.size(), which would add the unused end of the buffer to a
    // decrypted body.
    out.write(body.data(), static_cast<std::size_t>(msg.len));
  }
  // Closed explicitly because the destructor ignores the result of fclose, and an error reported
  // there would be lost.
  out.close();
  return exit_ok;
}

}  // namespace quillsec::tool
