// The engine under a low descriptor limit, in a process of its own
// (engine_test runs it): "run-out" takes most of the limit, so that some
// requests find no descriptor for their socket, and checks that the engine
// fails those alone and goes on once descriptors are free again; "cap"
// checks that the in-flight limit leaves 64 of the process's descriptors
// free; "no-poller" that a new engine without the descriptors for its
// pollers fails cleanly. argv: the case, the port of a delay peer on
// 127.0.0.1. The exit status is 0 when every check held, else the number
// of the first that failed.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "quillsec.h"

namespace {

bool lower_limit(long long spare) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  l.rlim_cur = static_cast<rlim_t>(quillsec::platform::open_descriptors() + spare);
  return setrlimit(RLIMIT_NOFILE, &l) == 0;
}

struct request {
  unsigned char body[5] = "ping";
  ssl_msg req{7, body, 4, 0};
  ssl_engine_request r{};
  explicit request(unsigned int port) {
    r.host = "127.0.0.1";
    r.port = port;
    r.req = &req;
    r.timeout_ms = 30000;
  }
};

// Takes n results; ok and out_of_descriptors count what they came to.
bool take(hssl_engine e, int n, int &ok, int &out_of_descriptors) {
  ssl_engine_result res[64];
  for (int got = 0; got < n;) {
    const int k = ssl_engine_poll(e, res, 64, 30000);
    if (k <= 0) return false;
    for (int i = 0; i < k; ++i) {
      if (res[i].result == 0) ++ok;
      if (res[i].result == -2 && res[i].detail_code == 1 && res[i].sys_error == EMFILE) {
        ++out_of_descriptors;
      }
      ssl_free_buffer(res[i].body);
    }
    got += k;
  }
  return true;
}

int run_out(unsigned int port) {
  if (!lower_limit(200)) return 1;
  hssl_client c = ssl_client_new();
  hssl_engine e = ssl_engine_new(c, 1);
  if (e == nullptr) return 2;
  // As many in flight as asked: the limit is cut to leave 64 free, more
  // than the 10 left below.
  if (ssl_engine_set_limits(e, 100000, 0, 0) != 0) return 3;
  std::vector<int> taken;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  for (int i = 0; i < 10 && !taken.empty(); ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
  request q(port);
  for (int i = 0; i < 40; ++i) {
    if (ssl_engine_submit(e, &q.r, nullptr) != 0) return 4;
  }
  int ok = 0, out = 0;
  if (!take(e, 40, ok, out)) return 5;
  if (out == 0 || ok == 0 || ok + out != 40) return 6;
  // With descriptors free again, the same engine goes on.
  for (const int fd : taken) ::close(fd);
  for (int i = 0; i < 20; ++i) {
    if (ssl_engine_submit(e, &q.r, nullptr) != 0) return 7;
  }
  ok = out = 0;
  if (!take(e, 20, ok, out)) return 8;
  if (ok != 20) return 9;
  ssl_engine_free(e);
  ssl_client_free(c);
  return 0;
}

int cap(unsigned int port) {
  if (!lower_limit(100)) return 1;
  hssl_client c = ssl_client_new();
  hssl_engine e = ssl_engine_new(c, 1);
  if (e == nullptr) return 2;
  request q(port);
  for (int i = 0; i < 200; ++i) {
    if (ssl_engine_submit(e, &q.r, nullptr) != 0) return 3;
  }
  ssl_engine_stats s{};
  ssl_engine_get_stats(e, &s);
  // 100 free descriptors, less the engine's own few, less 64 spare.
  if (s.in_flight == 0 || s.in_flight > 36) return 4;
  if (s.queued != 200 - s.in_flight) return 5;
  ssl_engine_free(e);
  ssl_client_free(c);
  return 0;
}

// With a few descriptors left, ssl_engine_new fails (null) wherever it runs
// out of them (the results' wait handle, a thread's poller) and frees what
// it had, then succeeds once enough are free.
int no_poller() {
  if (!lower_limit(50)) return 1;
  hssl_client c = ssl_client_new();
  // One engine first, while descriptors are free: the sanitizers' type
  // checks need one the first time they meet a type.
  ssl_engine_free(ssl_engine_new(c, 2));
  std::vector<int> taken;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  bool made = false;
  for (int free_now = 0; free_now <= 8 && !made; ++free_now) {
    for (int i = 0; i < free_now && !taken.empty(); ++i) {
      ::close(taken.back());
      taken.pop_back();
    }
    hssl_engine e = ssl_engine_new(c, 2);
    made = e != nullptr;
    ssl_engine_free(e);
    for (int i = 0; i < free_now; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 2;  // the failed engine kept a descriptor
      taken.push_back(fd);
    }
  }
  for (const int fd : taken) ::close(fd);
  ssl_client_free(c);
  return made ? 0 : 3;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 100;
  const auto port = static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 10));
  ssl_init();
  int r = 101;
  if (std::strcmp(argv[1], "run-out") == 0) r = run_out(port);
  if (std::strcmp(argv[1], "cap") == 0) r = cap(port);
  if (std::strcmp(argv[1], "no-poller") == 0) r = no_poller();
  ssl_uninit();
  return r;
}
