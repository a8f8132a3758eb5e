/*
 * Runs a child process with its three standard streams tied to files in a scratch folder, then
 * gives back the exit code and what those files hold. run_command writes the input file before the
 * start and reads the output files once the wait is over. On Windows a program found on the search
 * path is started directly, and any other name goes to a Wine route that runs it through a Unix
 * shell script. A program that cannot start leaves the result at its defaults.
 */
#include "support/run_command.h"

#if defined(_WIN32)
#include <windows.h>

#include <atomic>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#if !defined(_WIN32)
extern char **environ;
#endif

namespace quillsec::test {

temp_dir::temp_dir() {
#if defined(_WIN32)
  // One serial for the whole process, so two folders made within the same clock tick still get
  // different names; the process id keeps parallel test programs apart.
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto p = std::filesystem::temp_directory_path() /
                   ("quillsec-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(serial.fetch_add(1)) + "-" + std::to_string(GetTickCount()));
    // Creation fails when the name already exists, so success means that this object made the
    // folder and may delete it. A failure moves on to the next serial.
    if (CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
#else
  std::string pattern = (std::filesystem::temp_directory_path() / "quillsec-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable string, which then holds
  // the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The error_code overload reports a failed removal in ec, which is dropped, instead of throwing
  // from a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::file(std::string_view name) const {
  return (path_ / name).string();
}

std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string, not as an error.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path &p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in the failed state too, so one test covers both opening and
  // writing.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string to_hex(const unsigned char *p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: 0x3F gives digits[3], then digits[15], so "3f".
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0x0F];
  }
  return s;
}

#if defined(_WIN32)
namespace {

// Wine's bridges between its Windows paths and the build machine's own; null
// outside Wine.
using to_unix_fn = char *(__cdecl *)(const wchar_t *);
using to_dos_fn = wchar_t *(__cdecl *)(const char *);

to_unix_fn wine_to_unix() {
  return reinterpret_cast<to_unix_fn>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleA("kernel32"), "wine_get_unix_file_name")));
}
to_dos_fn wine_to_dos() {
  return reinterpret_cast<to_dos_fn>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleA("kernel32"), "wine_get_dos_file_name")));
}

std::string unix_path(to_unix_fn to_unix, const std::filesystem::path &p) {
  char *u = to_unix(p.c_str());
  if (u == nullptr) return p.string();
  std::string out(u);
  // Wine allocates the converted name on the process heap and leaves it to the caller to free,
  // hence the copy first.
  HeapFree(GetProcessHeap(), 0, u);
  return out;
}

bool looks_like_windows_path(const std::string &a) {
  // C:\x and c:/x match; a bare C: is too short, and rsa:2048 has no colon in second place.
  return a.size() > 2 && a[1] == ':' && (a[2] == '\\' || a[2] == '/') &&
         ((a[0] >= 'A' && a[0] <= 'Z') || (a[0] >= 'a' && a[0] <= 'z'));
}

std::string sh_quote(const std::string &a) {
  std::string q = "'";
  for (char c : a) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes in sh, so the quote is closed, an escaped one
      // added, and a new one opened: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Quoting of one argument for a Windows command line (the rules that
// CommandLineToArgvW and the C runtime apply).
std::string win_quote(const std::string &a) {
  // An empty argument needs the quotes, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string q = "\"";
  std::size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character tells what they mean. Before a double
    // quote the run is doubled, plus one to escape the quote (one backslash becomes three); before
    // anything else it stays as it was.
    q.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    q += c;
  }
  // A run at the end stands before the closing quote, so it is doubled; otherwise the last
  // backslash would escape that quote.
  q.append(backslashes * 2, '\\');
  return q + "\"";
}

HANDLE inheritable_file(const std::string &path, bool write) {
  // TRUE marks the handle as inheritable, which a child needs to use it as a standard stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A Windows program found in PATH, waited for with its process handle.
bool run_windows_program(const std::string &program, const std::vector<std::string> &argv,
                         const temp_dir &scratch, std::chrono::milliseconds timeout,
                         command_result &r) {
  std::string line;
  for (const std::string &a : argv) line += (line.empty() ? "" : " ") + win_quote(a);
  HANDLE in = inheritable_file(scratch.file("stdin"), false);
  HANDLE out = inheritable_file(scratch.file("stdout"), true);
  HANDLE err = inheritable_file(scratch.file("stderr"), true);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // The child holds its own inherited copies, so the parent's can go whether or not the start
  // worked.
  for (HANDLE h : {in, out, err}) CloseHandle(h);
  if (!started) return false;
  CloseHandle(pi.hThread);
  DWORD code = 0;
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    // TerminateProcess returns before the process is gone; the wait makes sure that it writes no
    // more when its files are read. exit_code stays -1.
    WaitForSingleObject(pi.hProcess, INFINITE);
    r.err = "(killed after the time-out)\n";
  } else if (GetExitCodeProcess(pi.hProcess, &code)) {
    r.exit_code = static_cast<int>(code);
  }
  CloseHandle(pi.hProcess);
  r.out = read_file(scratch.file("stdout"));
  // Any time-out note set above goes after the child's own error text.
  r.err = read_file(scratch.file("stderr")) + r.err;
  return true;
}

// Under Wine, the build machine's own program (openssl is not a Windows
// program there). Wine starts Unix programs but gives no handle to wait on,
// so a shell script runs it with the files as its standard streams, under
// timeout(1), and records its exit status in a file that this side polls.
bool run_unix_program(const std::vector<std::string> &argv, const temp_dir &scratch,
                      std::chrono::milliseconds timeout, command_result &r) {
  const to_unix_fn to_unix = wine_to_unix();
  const to_dos_fn to_dos = wine_to_dos();
  if (to_unix == nullptr || to_dos == nullptr) return false;
  auto u = [&](const char *name) { return sh_quote(unix_path(to_unix, scratch.path() / name)); };
  std::string cmd;
  for (const std::string &a : argv) {
    cmd += " " + sh_quote(looks_like_windows_path(a) ? unix_path(to_unix, a) : a);
  }
  // Rounds up to whole seconds, since timeout(1) takes 0 as no limit: 1 ms gives 1000 / 1000 = 1,
  // and 1500 ms gives 2499 / 1000 = 2.
  const long long seconds = (timeout.count() + 999) / 1000;
  // The exit status is written under a temporary name and then renamed, so the polling side cannot
  // find a status file that is still empty.
  const std::string script =
      "PATH=/usr/local/bin:/usr/bin:/bin; export PATH\n"
      "timeout -s KILL " +
      std::to_string(seconds) + cmd + " <" + u("stdin") + " >" + u("stdout") + " 2>" + u("stderr") +
      "\n"
      "echo $? >" +
      u("status.tmp") + " && mv " + u("status.tmp") + " " + u("status") + "\n";
  write_file(scratch.path() / "run.sh", script);

  wchar_t *sh = to_dos("/bin/sh");
  if (sh == nullptr) return false;
  const std::string script_path = unix_path(to_unix, scratch.path() / "run.sh");
  const std::string narrow = "sh " + win_quote(script_path);
  std::wstring line(narrow.begin(), narrow.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(sh, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  HeapFree(GetProcessHeap(), 0, sh);
  if (!started) return false;
  // The handles Wine returns for a Unix program are placeholders.
  if (pi.hThread != nullptr && pi.hThread != INVALID_HANDLE_VALUE) CloseHandle(pi.hThread);
  if (pi.hProcess != nullptr && pi.hProcess != INVALID_HANDLE_VALUE) CloseHandle(pi.hProcess);

  // The extra five seconds leave room for the rounding up to whole seconds and for the script to
  // record the status.
  const auto deadline = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(5);
  const auto status = scratch.path() / "status";
  std::error_code ec;
  while (!std::filesystem::exists(status, ec)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      r.err = "(no exit status after the time-out)\n";
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int code = std::atoi(read_file(status).c_str());
  // With KILL, timeout(1) ends with 128 + 9 = 137, and 124 is its usual time-out code; both become
  // -1.
  r.exit_code = code == 137 || code == 124 ? -1 : code;  // killed by timeout(1)
  r.out = read_file(scratch.file("stdout"));
  r.err = read_file(scratch.file("stderr"));
  if (r.exit_code == -1) r.err += "\n(killed after the time-out)";
  return true;
}

}  // namespace

command_result run_command(const std::vector<std::string> &argv, std::string_view stdin_data,
                           std::chrono::milliseconds timeout) {
  command_result r;
  if (argv.empty()) return r;
  temp_dir scratch;
  write_file(scratch.path() / "stdin", stdin_data);
  char found[MAX_PATH];
  // The .exe ending is tried only for a name without an extension. Zero means not found, which
  // leads to the Wine route.
  if (SearchPathA(nullptr, argv[0].c_str(), ".exe", MAX_PATH, found, nullptr) != 0) {
    run_windows_program(found, argv, scratch, timeout, r);
  } else {
    run_unix_program(argv, scratch, timeout, r);
  }
  return r;
}

#else
command_result run_command(const std::vector<std::string> &argv, std::string_view stdin_data,
                           std::chrono::milliseconds timeout) {
  command_result r;
  if (argv.empty()) return r;
  // Standard input and output go through files in a scratch folder: no pipe
  // can fill up while the other side waits.
  temp_dir scratch;
  const std::string in_path = scratch.file("stdin");
  const std::string out_path = scratch.file("stdout");
  const std::string err_path = scratch.file("stderr");
  // The input file must exist before the spawn, because the child opens it without O_CREAT.
  write_file(in_path, stdin_data);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char *> args;
  // The pointers borrow the strings in argv, which outlive the call; the list must end with a null
  // pointer.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself rather than setting errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool done = false;
  while (!done) {
    // WNOHANG gives 0 while the child runs and its pid once it has ended, so the deadline can be
    // checked between polls.
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      done = true;
    } else if (w < 0) {
      return r;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, so that no zombie stays and its output is final before the files
      // are read.
      waitpid(pid, &status, 0);
      r.out = read_file(out_path);
      r.err = read_file(err_path) + "\n(killed after the time-out)";
      return r;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  // A child ended by a signal has no exit status, so it gives -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

#endif

}  // namespace quillsec::test
