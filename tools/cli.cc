/*
 * Holds what the quillsec subcommands share: parsing arguments against an option table, printing
 * help from that same table, reading and writing files, loading the AES key and checking body
 * sizes. Problems leave through fail, which throws an exception with an exit status, so a helper
 * that returns has succeeded. load_key ties the parts together: it looks up parsed options, reads
 * through read_input and hands the text to an aes_key, which overwrites it on destruction.
 * library_session and show_library_log manage the library's own global state.
 */
#include "cli.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "quillsec.h"

namespace quillsec::tool {

void fail(int status, const std::string &message) {
  // Throwing instead of calling exit lets destructors run while the stack unwinds to a handler,
  // among them those of aes_key and library_session.
  throw failure(status, message);
}

namespace {

const option_def help_option{"help", 'h', nullptr, "show this help and exit"};
const option_def verbose_option{"verbose", 'v', nullptr,
                                "show the library's log lines on standard error"};
const option_def version_option{"version", 'V', nullptr,
                                "show the versions of the tool, the library and OpenSSL and exit"};

std::vector<option_def> all_options(const command_def &def) {
  // The common options come last and lookups take the first match, so a command's own option wins
  // if it uses the same name or letter.
  std::vector<option_def> out = def.options;
  out.push_back(verbose_option);
  out.push_back(version_option);
  out.push_back(help_option);
  return out;
}

}  // namespace

const option_def key_file_option{"key-file", 0, "FILE",
                                 "read the AES key from FILE (one trailing line feed is dropped)"};
const option_def key_env_option{"key-env", 0, "NAME",
                                "read the AES key from the environment variable NAME "
                                "(default: QUILLSEC_KEY when set)"};

std::string help_text(const command_def &def) {
  std::ostringstream out;
  out << "usage: quillsec " << def.name << (def.synopsis[0] ? " " : "") << def.synopsis << "\n\n"
      << def.summary << "\n";
  if (def.description) out << "\n" << def.description << "\n";
  out << "\noptions:\n";
  for (const option_def &o : all_options(def)) {
    std::string left = "  ";
    // Four spaces stand in for "-h, ", so long names line up with or without a short letter.
    left += o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
    left += "--";
    left += o.name;
    if (o.value_name) {
      left += ' ';
      left += o.value_name;
    }
    out << left;
    // Help starts at column 26: "  -h, --help" is 12 characters and gets 14 spaces, while a left
    // part of 26 or more pushes the help to the next line.
    if (left.size() < 26) {
      out << std::string(26 - left.size(), ' ');
    } else {
      out << "\n" << std::string(26, ' ');
    }
    // Word-wrapped to 80 columns under the first line.
    std::istringstream words(o.help);
    std::string word;
    std::size_t column = 26;
    bool first = true;
    while (words >> word) {
      // The 1 counts the space before the word: at column 75 a 4-letter word still fits, a
      // 5-letter one wraps. The test on first keeps an overlong word from causing an empty line.
      if (!first && column + 1 + word.size() > 80) {
        out << "\n" << std::string(26, ' ');
        column = 26;
        first = true;
      }
      if (!first) {
        out << ' ';
        ++column;
      }
      out << word;
      column += word.size();
      first = false;
    }
    out << "\n";
  }
  return out.str();
}

// Goes through argv once; an option that needs a value may also consume the next argument. When an
// option is repeated, the last value wins.
args::args(const command_def &def, const std::vector<std::string> &argv) {
  const std::vector<option_def> options = all_options(def);
  auto find_long = [&](const std::string &name) -> const option_def * {
    for (const option_def &o : options) {
      if (name == o.name) return &o;
    }
    return nullptr;
  };
  auto find_short = [&](char c) -> const option_def * {
    for (const option_def &o : options) {
      if (o.short_name == c) return &o;
    }
    return nullptr;
  };
  bool only_positional = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string &arg = argv[i];
    // A lone "-" is positional because read_input and write_output take it as standard input or
    // output. "--" gets past this test once and makes everything after it positional.
    if (only_positional || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    const option_def *o = nullptr;
    std::optional<std::string> inline_value;
    std::string shown;
    if (arg.rfind("--", 0) == 0) {
      std::string name = arg.substr(2);
      // Splits at the first '=', so "--key-file=a=b" has the value "a=b". "--key-file=" has an
      // empty value, not a missing one, and does not consume the next argument.
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      o = find_long(name);
      // name has been cut at the '=' by now, so error messages show the option without its value.
      shown = "--" + name;
      if (!o && (name == "key" || name == "aes-key" || name == "password")) {
        fail(exit_usage,
             "the AES key is never taken from the command line, where other users can read it; "
             "use --key-file FILE or --key-env NAME");
      }
    } else if (arg.size() == 2) {
      // Short options are not bundled: "-vh", or a letter with its value attached, finds no match
      // and is reported as unknown.
      o = find_short(arg[1]);
      shown = arg;
    }
    if (!o)
      fail(exit_usage, "unknown option " + (shown.empty() ? arg : shown) + " (see quillsec " +
                           def.name + " --help)");
    if (!o->value_name) {
      if (inline_value) fail(exit_usage, shown + " takes no value");
      values_[o->name] = "";
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argv.size()) fail(exit_usage, shown + " needs a value " + o->value_name);
      // The next argument is taken as it stands, even with a leading '-', so "-" and negative
      // numbers work as values.
      inline_value = argv[++i];
    }
    values_[o->name] = *inline_value;
  }
  // Comes before the positional count so that --help works without the required arguments; unknown
  // options have already failed by this point.
  if (help() || has("version")) return;
  if (positional_.size() < def.min_positional || positional_.size() > def.max_positional) {
    std::string msg = positional_.size() < def.min_positional
                          ? "missing arguments"
                          : "unexpected argument '" + positional_.back() + "'";
    fail(exit_usage, msg + "; usage: quillsec " + def.name + " " + def.synopsis + " (see --help)");
  }
}

// nullopt means the option was not given; an option without a value yields an empty string when
// present.
std::optional<std::string> args::value(const std::string &name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::int64_t parse_integer(const std::string &what, const std::string &text, std::int64_t min,
                           std::int64_t max) {
  // The conversions set errno on overflow but do not clear it on success, so an old ERANGE would
  // look like a new one.
  errno = 0;
  char *end = nullptr;
  const char *s = text.c_str();
  long long v = 0;
  bool negative = !text.empty() && text[0] == '-';
  // The strto functions skip leading white space; pointing end at the start makes such text, and
  // empty text, fail as not a number.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
    end = const_cast<char *>(s);
  } else if (negative) {
    // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8. Negative text needs its own branch
    // because strtoull would accept "-5" and wrap it to a huge value.
    v = std::strtoll(s, &end, 0);
  } else {
    unsigned long long u = std::strtoull(s, &end, 0);
    // Values from 9223372036854775808 up do not fit the signed result, so they are marked here and
    // rejected by the range check below.
    if (u > static_cast<unsigned long long>(INT64_MAX)) errno = ERANGE;
    v = static_cast<long long>(u);
  }
  // end must reach the terminator, so "12x" is refused and not read as 12.
  if (end == s || *end != '\0') fail(exit_usage, what + ": '" + text + "' is not a number");
  if (errno == ERANGE || v < min || v > max) {
    fail(exit_usage, what + ": " + text + " is out of range (" + std::to_string(min) + " to " +
                         std::to_string(max) + ")");
  }
  return v;
}

std::int64_t args::integer(const std::string &name, std::int64_t fallback, std::int64_t min,
                           std::int64_t max) const {
  std::optional<std::string> v = value(name);
  if (!v) return fallback;
  return parse_integer("--" + name, *v, min, max);
}

bytes read_input(const std::string &path, std::size_t max_bytes, const char *what) {
  std::FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) {
    fail(exit_no_input,
         std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno));
  }
  bytes data;
  unsigned char chunk[65536];
  bool too_big = false;
  for (;;) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
    if (n > 0) {
      // Checked before appending, so data never grows beyond max_bytes. Exactly max_bytes is
      // accepted; a 5000-byte file under a limit of 4096 is refused on the first chunk.
      if (data.size() + n > max_bytes) {
        too_big = true;
        break;
      }
      data.insert(data.end(), chunk, chunk + n);
    }
    // A short read means either end of file or an error; ferror tells them apart after the loop.
    if (n < sizeof chunk) break;
  }
  bool error = std::ferror(f) != 0;
  // Saved first because fclose may change errno.
  int err = errno;
  if (f != stdin) std::fclose(f);
  const std::string name = path == "-" ? std::string("standard input") : path;
  if (error) {
    fail(exit_no_input,
         std::string("cannot read ") + what + " " + name + ": " + std::strerror(err));
  }
  if (too_big) {
    fail(exit_data, std::string(what) + " " + name + " is larger than " +
                        std::to_string(max_bytes) + " bytes");
  }
  return data;
}

void write_output(const std::string &path, const unsigned char *data, std::size_t len) {
  std::FILE *f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (!f) fail(exit_cant_create, "cannot write " + path + ": " + std::strerror(errno));
  // With len 0 nothing is written and data is not touched, but a named file is still created or
  // emptied.
  bool ok = len == 0 || std::fwrite(data, 1, len, f) == len;
  // Buffered bytes may reach the disk only here, so a full disk can show up this late. The call
  // stands before && ok so that the file is closed even after a failed write.
  ok = (f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0) && ok;
  if (!ok) {
    fail(exit_cant_create, "cannot write " + (path == "-" ? std::string("standard output") : path) +
                               ": " + std::strerror(errno));
  }
}

aes_key::aes_key(std::string text) : text_(std::move(text)) {}

aes_key::aes_key(aes_key &&other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}

aes_key &aes_key::operator=(aes_key &&other) noexcept {
  // Without this test, assigning a key to itself would wipe it. The old text is overwritten before
  // the assignment replaces it.
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

aes_key::~aes_key() {
  wipe();
}

void aes_key::wipe() {
  // explicit_bzero is not optimised away like a plain memset before release.
  if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
  // Comes last because the overwrite needs the size; wiping again then does nothing.
  text_.clear();
}

// --key-file takes precedence over --key-env, and that over the default variable. Only a missing
// default variable is no error: it gives an empty aes_key, which means no key was supplied.
aes_key load_key(const args &a) {
  std::string text;
  std::string source;
  if (auto file = a.value("key-file")) {
    bytes raw = read_input(*file, 4096, "key file");
    text.assign(raw.begin(), raw.end());
    // The key now also exists in text, so this first copy is overwritten before its memory is
    // released.
    explicit_bzero(raw.data(), raw.size());
    // Removes one line ending, LF or CRLF: "abc\r\n" becomes "abc", while "abc\n\n" keeps one line
    // feed as part of the key.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    source = "key file " + *file;
  } else {
    std::string name = a.value("key-env").value_or(default_key_env);
    const char *env = std::getenv(name.c_str());
    if (!env) {
      if (a.has("key-env")) fail(exit_usage, "environment variable " + name + " is not set");
      return aes_key();
    }
    text = env;
    source = "environment variable " + name;
  }
  if (text.empty()) fail(exit_usage, "the AES key in the " + source + " is empty");
  // An embedded NUL would end the key early for a library that takes a C string. It can come only
  // from a file, since an environment value stops at its first NUL.
  if (text.find('\0') != std::string::npos) {
    explicit_bzero(text.data(), text.size());
    fail(exit_usage, "the AES key in the " + source + " contains a NUL byte");
  }
  // The library takes the key as a NUL-terminated string and reads its first
  // 16 bytes; a shorter key is padded with zero bytes here so that those 16
  // bytes always exist.
  if (text.size() < 16) text.resize(16, '\0');
  aes_key key(std::move(text));
  return key;
}

namespace {

void log_to_stderr(const char *line, void *) {
  std::fputs(line, stderr);
}

void log_discard(const char *, void *) {}

}  // namespace

// Opens and closes the file without reading it, so that a bad path is reported with the system's
// reason and exit_no_input.
void require_readable(const std::string &what, const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    fail(exit_no_input, "cannot read " + what + ": " + path + ": " + std::strerror(errno));
  ::close(fd);
}

bool library_log_on = false;

void show_library_log(bool on) {
  // Flag and callback are set together so that verbose_mode reports what was last installed.
  library_log_on = on;
  ssl_set_log_callback(on ? log_to_stderr : log_discard, nullptr);
}

bool verbose_mode() {
  return library_log_on;
}

// The library is initialised for the lifetime of this object, so it has to outlive the library
// calls made under it; the destructor also runs when fail unwinds past it.
library_session::library_session() {
  ssl_init();
}

library_session::~library_session() {
  ssl_uninit();
}

std::int64_t encoded_length(std::int64_t body_len, int mode) {
  // Mode 1 counts block padding, which adds at least one byte: 15 becomes 16, but 16 becomes 32.
  // Other modes keep the length.
  return mode == 1 ? (body_len / 16 + 1) * 16 : body_len;
}

void check_body_size(std::int64_t body_len, int mode) {
  if (body_len <= 0) fail(exit_data, "the body is empty; a frame carries at least one byte");
  // The limit applies to the encoded size, so in mode 1 a 32-byte body counts as 48, and a body
  // just under the limit can still be refused.
  if (encoded_length(body_len, mode) > max_frame_body) {
    fail(exit_data, "a body of " + std::to_string(body_len) + " bytes is too large: a frame " +
                        "carries at most " + std::to_string(max_frame_body) +
                        " body bytes (after encryption)");
  }
}

}  // namespace quillsec::tool
