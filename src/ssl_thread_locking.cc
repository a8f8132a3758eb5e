// Start-up and shut-down, the process-wide state and buffer release.
#include "ssl_thread_locking.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

#include "log.h"
#include "platform/platform.h"
#include "quillsec.h"

namespace quillsec {
namespace {

// Made when the library is loaded, before any exported function can run.
// MinGW's std::mutex (over winpthread) has no constant initialiser; there it
// is constructed while the library loads, still before any call can reach it.
#if defined(__MINGW32__)
std::mutex init_mutex;
#else
constinit std::mutex init_mutex;
#endif
constinit int init_count = 0;  // guarded by init_mutex
// Read outside the init mutex (by ssl_get_detail_error and the detail error
// writers), so atomics.
constinit std::atomic<int> init_flag{0};
constinit std::atomic<int> code_slot{-1};
constinit std::atomic<int> sys_slot{-1};
constinit std::atomic<int> ssl_slot{-1};

constinit std::atomic<int (*)()> slot_creator{nullptr};

int create_slot() {
  int (*create)() = slot_creator.load();
  return create != nullptr ? create() : platform::tls_create();
}

void destroy_slot(std::atomic<int> &slot) {
  const int handle = slot.exchange(-1);
  if (handle != -1) platform::tls_destroy(handle);
}

struct sequence_counter {
  std::mutex m;
  std::int32_t value = 0;
};

sequence_counter &counter() {
  // Constructed on first use, from any thread, or by ssl_init.
  static sequence_counter c;
  return c;
}

}  // namespace

bool initialised() noexcept {
  return init_flag.load() == 1;
}

detail_slot_handles detail_slots() noexcept {
  return {code_slot.load(), sys_slot.load(), ssl_slot.load()};
}

std::int32_t next_sequence() noexcept {
  sequence_counter &c = counter();
  std::lock_guard lock(c.m);
  // The increment past the largest value wraps to 0, computed without
  // signed overflow.
  c.value = c.value == std::numeric_limits<std::int32_t>::max() ? 0 : c.value + 1;
  return c.value;
}

namespace testing {

void set_sequence(std::int32_t value) noexcept {
  sequence_counter &c = counter();
  std::lock_guard lock(c.m);
  c.value = value < 0 ? 0 : value;
}

void set_slot_creator(int (*create)()) noexcept {
  slot_creator.store(create);
}

}  // namespace testing
}  // namespace quillsec

extern "C" QUILLSEC_API void ssl_init(void) noexcept {
  QS_PUBLIC_CALL("ssl_init");
  using namespace quillsec;
  std::lock_guard lock(init_mutex);
  if (init_flag.load() == 0) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    platform::init();
    code_slot.store(create_slot());
    sys_slot.store(create_slot());
    ssl_slot.store(create_slot());
    if (code_slot.load() == -1 || sys_slot.load() == -1 || ssl_slot.load() == -1) {
      QS_LOG_ERROR("ssl_init", "ZUL_ThreadTls_Create failed");
      // Undo what this attempt made, so that the next ssl_init starts clean.
      destroy_slot(code_slot);
      destroy_slot(sys_slot);
      destroy_slot(ssl_slot);
      platform::fini();
      return;
    }
    counter();
    init_flag.store(1);
  }
  ++init_count;
  QS_LOG_INFO("ssl_init", "quillsec dll init success. initCount:%d. version: %s", init_count,
              version_text);
}

extern "C" QUILLSEC_API void ssl_uninit(void) noexcept {
  QS_PUBLIC_CALL("ssl_uninit");
  using namespace quillsec;
  std::lock_guard lock(init_mutex);
  if (init_count > 1) {
    --init_count;
    QS_LOG_INFO("ssl_uninit", "quillsec dll fini success. initCount:%d", init_count);
    return;
  }
  if (init_flag.load() == 1) {
    init_flag.store(0);
    destroy_slot(code_slot);
    destroy_slot(sys_slot);
    destroy_slot(ssl_slot);
    platform::fini();
  }
  init_count = 0;
  QS_LOG_INFO("ssl_uninit", "quillsec dll fini success. initCount:%d", init_count);
}

extern "C" QUILLSEC_API void ssl_free_buffer(unsigned char *buf) noexcept {
  delete[] buf;
}

extern "C" QUILLSEC_API const char *ssl_version(void) noexcept {
  // The header's macro as this library was built with it.
  return QUILLSEC_VERSION_STRING;
}
