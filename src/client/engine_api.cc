// The request engine's exported functions: argument checks, then the engine.
#include <new>
#include <system_error>

#include "client/ssl_engine.h"
#include "log.h"
#include "quillsec.h"

namespace {
// Inclusive upper bound on the thread count: ssl_engine_new accepts 64 and refuses 65.
constexpr int max_threads = 64;
}  // namespace

// Returns an engine the caller must end with ssl_engine_free, or null after logging why. Failure
// shows up in two ways: the constructor throws, or it returns with ok() false. The function is
// noexcept, so an exception of a type not caught below would end the process.
extern "C" QUILLSEC_API hssl_engine ssl_engine_new(hssl_client settings, int threads) noexcept {
  QS_PUBLIC_CALL("ssl_engine_new");
  constexpr const char *func = "ssl_engine_new";
  if (settings == nullptr || threads < 0 || threads > max_threads) {
    QS_LOG_ERROR(func, "ssl_engine_new parameter error");
    return nullptr;
  }
  hssl_engine e = nullptr;
  try {
    // A thread count of 0 asks for the default of one thread; 1 to 64 are passed on as given.
    e = new hssl_engine_st(*settings, threads == 0 ? 1 : threads);
  } catch (const std::bad_alloc &) {
    QS_LOG_ERROR(func, "Failed to allocate memory");
    return nullptr;
  } catch (const std::system_error &) {
    QS_LOG_ERROR(func, "ssl_engine_new failed: no thread could be started");
    return nullptr;
  }
  if (!e->ok()) {
    // Read before the delete, because calls made while the engine is torn down may overwrite the
    // thread's last error.
    const int err = quillsec::platform::last_error();
    delete e;
    QS_LOG_ERROR(func, "ssl_engine_new failed: no poller or wait handle, errid:%d", err);
    return nullptr;
  }
  return e;
}

extern "C" QUILLSEC_API int ssl_engine_set_limits(hssl_engine e, int max_in_flight,
                                                  int max_per_peer, int max_queued) noexcept {
  QS_PUBLIC_CALL("ssl_engine_set_limits");
  if (e == nullptr) {
    QS_LOG_ERROR("ssl_engine_set_limits", "ssl_engine_set_limits parameter error");
    return -1;
  }
  return e->set_limits(max_in_flight, max_per_peer, max_queued);
}

extern "C" QUILLSEC_API int ssl_engine_set_lines(hssl_engine e, int on) noexcept {
  QS_PUBLIC_CALL("ssl_engine_set_lines");
  if (e == nullptr) {
    QS_LOG_ERROR("ssl_engine_set_lines", "ssl_engine_set_lines parameter error");
    return -1;
  }
  // The flag is stored inverted: on = 0 sets quiet to true, and any other value sets it to false.
  // Relaxed order makes the store atomic but publishes no other data with it.
  e->quiet.store(on == 0, std::memory_order_relaxed);
  return 0;
}

extern "C" QUILLSEC_API int ssl_engine_submit(hssl_engine e, const ssl_engine_request *r,
                                              unsigned long long *id) noexcept {
  QS_PUBLIC_CALL("ssl_engine_submit");
  if (e == nullptr || r == nullptr) {
    QS_LOG_ERROR("ssl_engine_submit", "ssl_engine_submit parameter error");
    return -1;
  }
  return e->submit(*r, id);
}

extern "C" QUILLSEC_API int ssl_engine_cancel(hssl_engine e, unsigned long long id) noexcept {
  if (e == nullptr) return -1;
  return e->cancel(id);
}

extern "C" QUILLSEC_API int ssl_engine_poll(hssl_engine e, ssl_engine_result *out, int max,
                                            int timeout_ms) noexcept {
  // A max of 0 is refused with -1 like a negative one, and no line is logged.
  if (e == nullptr || out == nullptr || max <= 0) return -1;
  return e->poll(out, max, timeout_ms);
}

extern "C" QUILLSEC_API int ssl_engine_set_callback(
    hssl_engine e, void (*cb)(const ssl_engine_result *r, void *user), void *user) noexcept {
  if (e == nullptr) return -1;
  e->set_callback(cb, user);
  return 0;
}

extern "C" QUILLSEC_API intptr_t ssl_engine_wait_handle(hssl_engine e) noexcept {
  // The failure value is -1 rather than 0, since 0 can be a valid descriptor on POSIX systems.
  if (e == nullptr) return -1;
  return e->wait_handle();
}

extern "C" QUILLSEC_API int ssl_engine_get_stats(hssl_engine e, ssl_engine_stats *out) noexcept {
  if (e == nullptr || out == nullptr) return -1;
  e->read_stats(*out);
  return 0;
}

extern "C" QUILLSEC_API void ssl_engine_free(hssl_engine e) noexcept {
  // Null is accepted and does nothing.
  if (e == nullptr) return;
  // After this refusal the engine still exists and the caller still owns the handle, so it has to
  // be freed later from a thread that is not the engine's.
  if (e->on_own_thread()) {
    // Its own thread cannot be joined from inside it.
    QS_LOG_ERROR("ssl_engine_free", "ssl_engine_free called from the engine's callback: not freed");
    return;
  }
  delete e;
}
