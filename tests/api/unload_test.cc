// The shared library is unloaded while a thread that used it lives on; the
// thread then ends. The library's kept per-thread state must not make that
// thread call into the unloaded code (or leak under LeakSanitizer).
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using encrypt_fn = int (*)(const char *, const unsigned char *, int, unsigned char **, int *);
using free_fn = void (*)(unsigned char *);
using digest_fn = int (*)(const unsigned char *, int, char *, int *);

struct library {
#if defined(_WIN32)
  HMODULE h;
  explicit library(const char *path) : h(LoadLibraryA(path)) {}
  void *symbol(const char *name) {
    return h != nullptr ? reinterpret_cast<void *>(GetProcAddress(h, name)) : nullptr;
  }
  void unload() {
    FreeLibrary(h);
    h = nullptr;
  }
#else
  void *h;
  explicit library(const char *path) : h(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  void *symbol(const char *name) {
    return h != nullptr ? dlsym(h, name) : nullptr;
  }
  void unload() {
    dlclose(h);
    h = nullptr;
  }
#endif
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: unload_test <shared library>\n");
    return 2;
  }
  library lib(argv[1]);
  auto encrypt = reinterpret_cast<encrypt_fn>(lib.symbol("ssl_aes_encrypt"));
  auto release = reinterpret_cast<free_fn>(lib.symbol("ssl_free_buffer"));
  auto digest = reinterpret_cast<digest_fn>(lib.symbol("ssl_md5_digest"));
  if (encrypt == nullptr || release == nullptr || digest == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  std::mutex m;
  std::condition_variable cv;
  int stage = 0;  // 1: the thread has used the library; 2: it is unloaded
  int rc = -1;
  std::thread user([&] {
    const unsigned char in[20] = {1, 2, 3};
    unsigned char *out = nullptr;
    int len = 0;
    char hex[33];
    int hex_len = 0;
    rc = encrypt("0123456789abcdef", in, 20, &out, &len) | digest(in, 20, hex, &hex_len);
    release(out);
    std::unique_lock lock(m);
    stage = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return stage == 2; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stage == 1; });
  }
  lib.unload();
  {
    std::lock_guard lock(m);
    stage = 2;
  }
  cv.notify_all();
  user.join();
  if (rc != 0) {
    std::fprintf(stderr, "the calls failed\n");
    return 1;
  }
  return 0;
}
