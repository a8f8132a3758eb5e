/*
 * Keeps the last detail error of each thread in three thread-local slots and hands it back through
 * the exported functions. A recorded triple goes first to the record installed by the innermost
 * detail_scope, if there is one, and then to the slots. Reading takes it from the slots alone.
 */
#include "detail_error.h"

#include <cstdint>

#include "log.h"
#include "platform/platform.h"
#include "quillsec.h"
#include "ssl_thread_locking.h"

namespace quillsec {

const char *detail_text(int code) noexcept {
  switch (code) {
#define QUILLSEC_DETAIL_CASE(name, value, text) \
  case value:                                   \
    return text;
    QUILLSEC_DETAIL_CODES(QUILLSEC_DETAIL_CASE)
#undef QUILLSEC_DETAIL_CASE
  }
  // Gaps in the list, such as 2, 3 and 7, end here, as do negative codes.
  return "unknown detail code";
}

namespace {
constinit thread_local detail_record *detail_capture = nullptr;
}  // namespace

// Scopes nest through previous_, so they must end in reverse order on the thread that made them,
// and r must outlive its scope.
detail_scope::detail_scope(detail_record &r) noexcept : previous_(detail_capture) {
  detail_capture = &r;
}

detail_scope::~detail_scope() {
  detail_capture = previous_;
}

void set_detail_error(int code, int ssl_error, int sys_error) noexcept {
  // Done before the slot check, whose early return would otherwise skip the capture.
  if (detail_record *r = detail_capture) *r = detail_record{code, ssl_error, sys_error};
  const detail_slot_handles s = detail_slots();
  // One missing slot stops all three writes, so a triple is never half stored.
  if (s.code == -1 || s.sys_error == -1 || s.ssl_error == -1) return;
  // Each member is stored widened with its sign and read back as 32 bits.
  platform::tls_set(s.code, static_cast<std::intptr_t>(code));
  platform::tls_set(s.ssl_error, static_cast<std::intptr_t>(ssl_error));
  platform::tls_set(s.sys_error, static_cast<std::intptr_t>(sys_error));
}

}  // namespace quillsec

extern "C" QUILLSEC_API void SetLastDetailError(int code, int ssl_error, int sys_error) noexcept {
  quillsec::set_detail_error(code, ssl_error, sys_error);
}

extern "C" QUILLSEC_API int ssl_get_detail_error(int *code, int *ssl_error,
                                                 int *sys_error) noexcept {
  // A query guard, so a successful read leaves the last error text alone. The null-pointer return
  // below logs nothing and leaves it too.
  QS_PUBLIC_QUERY("ssl_get_detail_error");
  using namespace quillsec;
  if (!initialised()) {
    QS_LOG_ERROR("ssl_get_detail_error", "dll not init");
    return -1;
  }
  if (code == nullptr || ssl_error == nullptr || sys_error == nullptr) return -1;
  const detail_slot_handles s = detail_slots();
  *code = static_cast<int>(platform::tls_get(s.code));
  *ssl_error = static_cast<int>(platform::tls_get(s.ssl_error));
  *sys_error = static_cast<int>(platform::tls_get(s.sys_error));
  return 0;
}

extern "C" QUILLSEC_API const char *ssl_detail_error_text(int code) noexcept {
  return quillsec::detail_text(code);
}

// Has no guard, since an ordinary one would empty the text on return. The pointer is to the
// thread's own buffer, which later calls overwrite.
extern "C" QUILLSEC_API const char *ssl_last_error_text(void) noexcept {
  return quillsec::last_error_text();
}
