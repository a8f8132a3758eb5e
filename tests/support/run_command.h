// Runs an outside program (the openssl command, say) as a child process for
// interoperability tests, and a temporary folder for the files it reads and
// writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillsec::test {

struct command_result {
  int exit_code = -1;  // -1 when it could not start, was killed or timed out
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
};

// Runs argv[0] (searched in PATH) with the other arguments, no shell. The
// child reads stdin_data as its standard input; it is killed after timeout.
command_result run_command(const std::vector<std::string> &argv, std::string_view stdin_data = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh folder under the system's temporary folder, removed with all its
// contents by the destructor.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // The path of a file in the folder, as text.
  std::string file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path &p);
void write_file(const std::filesystem::path &p, std::string_view bytes);

// Bytes as lowercase hex, and back (for openssl's -K and -iv).
std::string to_hex(const unsigned char *p, std::size_t n);

}  // namespace quillsec::test
