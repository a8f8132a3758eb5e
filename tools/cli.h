// Shared pieces of the quillsec tool: option parsing with generated help,
// failures with exit statuses, files and standard streams, the AES key and the
// library's log lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillsec::tool {

// Exit statuses besides the per-command ones (send exits with the negated
// library result, 1 to 12). The values follow the BSD sysexits convention.
enum exit_status : int {
  exit_ok = 0,
  exit_failed = 1,        // the operation itself failed (demo, serve)
  exit_usage = 64,        // bad command line
  exit_data = 65,         // bad input data (not a frame, undecodable body)
  exit_no_input = 66,     // an input file cannot be read
  exit_no_host = 68,      // a host name does not resolve
  exit_software = 70,     // the library failed in a way bad input does not explain
  exit_cant_create = 73,  // an output file cannot be written
};

// Thrown anywhere in the tool; main prints "quillsec <cmd>: <message>" and
// exits with the status.
class failure : public std::runtime_error {
 public:
  failure(int status, const std::string &message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

[[noreturn]] void fail(int status, const std::string &message);

struct option_def {
  const char *name;        // long name without the dashes
  char short_name;         // 0 for none
  const char *value_name;  // null for a flag
  const char *help;
};

struct command_def {
  const char *name;
  const char *synopsis;     // after "quillsec <name> "
  const char *summary;      // one line for the command list
  const char *description;  // free text after the synopsis, may be null
  std::vector<option_def> options;
  std::size_t min_positional = 0;
  std::size_t max_positional = 0;
};

// Every command also takes -h/--help, -v/--verbose and -V/--version.
std::string help_text(const command_def &def);

class args {
 public:
  // Throws failure(exit_usage) for an unknown option, a missing value or a
  // wrong number of positional arguments (unless --help or --version was
  // given).
  args(const command_def &def, const std::vector<std::string> &argv);

  bool help() const { return has("help"); }
  bool verbose() const { return has("verbose"); }
  bool has(const std::string &name) const { return values_.count(name) != 0; }
  std::optional<std::string> value(const std::string &name) const;
  // A decimal (or 0x-prefixed hexadecimal) integer within [min, max].
  std::int64_t integer(const std::string &name, std::int64_t fallback, std::int64_t min,
                       std::int64_t max) const;
  const std::vector<std::string> &positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

std::int64_t parse_integer(const std::string &what, const std::string &text, std::int64_t min,
                           std::int64_t max);

using bytes = std::vector<unsigned char>;

// Reads a whole file, or standard input for "-". More than max_bytes fails
// with exit_data; an unreadable file with exit_no_input.
bytes read_input(const std::string &path, std::size_t max_bytes, const char *what);
// Writes to a file (created or truncated) or to standard output for "-".
void write_output(const std::string &path, const unsigned char *data, std::size_t len);

// The AES key, read from a file or an environment variable and never from
// the command line, where every user could read it in the process list. Wiped
// when released.
class aes_key {
 public:
  aes_key() = default;
  explicit aes_key(std::string text);
  aes_key(const aes_key &) = delete;
  aes_key &operator=(const aes_key &) = delete;
  aes_key(aes_key &&other) noexcept;
  aes_key &operator=(aes_key &&other) noexcept;
  ~aes_key();

  bool empty() const { return text_.empty(); }
  // NUL-terminated key for the library, or null when there is none.
  const char *c_str() const { return text_.empty() ? nullptr : text_.c_str(); }

 private:
  void wipe();
  std::string text_;
};

// The options that select the key, shared by send, serve, pack and unpack.
extern const option_def key_file_option;
extern const option_def key_env_option;
// The environment variable read when neither option is given.
inline constexpr const char *default_key_env = "QUILLSEC_KEY";
// --key-file, then --key-env, then $QUILLSEC_KEY; empty when none is set.
// An empty key or one with a NUL byte fails with exit_usage.
aes_key load_key(const args &a);

// The library's log lines: shown on standard error with -v, dropped otherwise
// (by default the library would print them on standard error itself).
void show_library_log(bool on);
// Fails with exit_no_input, "cannot read WHAT: PATH: <why>", unless path can
// be opened for reading (a file, or a folder).
void require_readable(const std::string &what, const std::string &path);
// Whether -v was given (before or after the command).
bool verbose_mode();

// ssl_init for the lifetime of the object, ssl_uninit after.
class library_session {
 public:
  library_session();
  ~library_session();
  library_session(const library_session &) = delete;
  library_session &operator=(const library_session &) = delete;
};

// The largest body a frame may announce; every reader rejects more.
inline constexpr std::int64_t max_frame_body = 0x100000;
// Body length after encoding in the given mode (mode 1 is AES-128-CBC with
// PKCS #7 padding: always 1 to 16 bytes more, to a multiple of 16).
std::int64_t encoded_length(std::int64_t body_len, int mode);
// Fails with exit_data when a body would make a frame no reader accepts.
void check_body_size(std::int64_t body_len, int mode);

}  // namespace quillsec::tool
