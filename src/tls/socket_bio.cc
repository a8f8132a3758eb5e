#include "tls/socket_bio.h"

#include <openssl/err.h>

#include <atomic>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace quillsec::tls {
namespace {

struct socket_state {
  int fd = -1;                                         // as the caller gave it
  platform::socket_t sock = platform::invalid_socket;  // the same, for the platform
  int error = 0;
  bool eof = false;
  bool retry_interrupted = false;
};

socket_state *state_of(BIO *b) {
  return static_cast<socket_state *>(BIO_get_data(b));
}

int bio_create(BIO *b) {
  auto *st = new (std::nothrow) socket_state;
  if (st == nullptr) return 0;
  BIO_set_data(b, st);
  return 1;
}

int bio_destroy(BIO *b) {
  if (b == nullptr) return 0;
  delete state_of(b);
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

int bio_write(BIO *b, const char *data, int len) {
  socket_state *st = state_of(b);
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  const int n = platform::send(st->sock, data, len);
  if (n < 0) {
    const int err = platform::last_error();
    st->error = err;
    // An interrupted send is repeated like one that would block.
    if (platform::is_would_block(err) || platform::is_interrupted(err)) BIO_set_retry_write(b);
  }
  return n;
}

int bio_read(BIO *b, char *buf, int len) {
  socket_state *st = state_of(b);
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  const int n = platform::recv(st->sock, buf, len);
  if (n == 0) {
    st->eof = true;
  } else if (n < 0) {
    const int err = platform::last_error();
    st->error = err;
    // A read that would block is retried; an interrupted one only while
    // retry_interrupted is on (see socket_bio_retry_interrupted).
    if (platform::is_would_block(err) || (st->retry_interrupted && platform::is_interrupted(err))) {
      BIO_set_retry_read(b);
    }
  }
  return n;
}

long bio_ctrl(BIO *b, int cmd, long /*num*/, void *ptr) {
  socket_state *st = state_of(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return st->eof ? 1 : 0;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int *>(ptr) = st->fd;
      return st->fd;
    case BIO_CTRL_GET_CLOSE:
      return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD *make_method(int type) {
  BIO_METHOD *m = BIO_meth_new(type, "quillsec socket");
  if (m == nullptr) return nullptr;
  if (BIO_meth_set_create(m, bio_create) != 1 || BIO_meth_set_destroy(m, bio_destroy) != 1 ||
      BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
      BIO_meth_set_ctrl(m, bio_ctrl) != 1) {
    BIO_meth_free(m);
    return nullptr;
  }
  return m;
}

// Made on first use and shared read-only by every session. A creation that
// fails (memory ran out) is tried again on the next use rather than
// remembered, so that a passing shortage does not disable TLS for good.
class method_holder {
 public:
  method_holder() = default;
  method_holder(const method_holder &) = delete;
  method_holder &operator=(const method_holder &) = delete;
  ~method_holder() { BIO_meth_free(method_.load()); }

  const BIO_METHOD *get() {
    if (const BIO_METHOD *m = method_.load(std::memory_order_acquire)) return m;
    std::lock_guard lock(m_);
    if (const BIO_METHOD *m = method_.load(std::memory_order_relaxed)) return m;
    if (type_ == -1) {
      const int index = BIO_get_new_index();
      if (index == -1) return nullptr;
      type_ = index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    }
    BIO_METHOD *m = make_method(type_);
    if (m != nullptr) {
      type_seen_.store(type_, std::memory_order_relaxed);
      method_.store(m, std::memory_order_release);
    }
    return m;
  }

  // The type of our BIOs; -1 until the method exists.
  int type() const { return type_seen_.load(std::memory_order_relaxed); }

 private:
  std::mutex m_;
  int type_ = -1;  // guarded by m_
  std::atomic<int> type_seen_{-1};
  std::atomic<BIO_METHOD *> method_{nullptr};
};

method_holder &holder() {
  static method_holder h;
  return h;
}

bool is_ours(BIO *b) {
  return b != nullptr && holder().type() != -1 && BIO_method_type(b) == holder().type();
}

}  // namespace

BIO *new_socket_bio(int fd) noexcept {
  const BIO_METHOD *m = holder().get();
  if (m == nullptr) {
    ERR_raise(ERR_LIB_BIO, ERR_R_INIT_FAIL);
    return nullptr;
  }
  BIO *b = BIO_new(m);
  if (b == nullptr) return nullptr;
  state_of(b)->fd = fd;
  state_of(b)->sock = static_cast<platform::socket_t>(fd);
  BIO_set_init(b, 1);
  return b;
}

int socket_bio_error(BIO *b) noexcept {
  return is_ours(b) ? state_of(b)->error : 0;
}

void socket_bio_reset_error(BIO *b) noexcept {
  if (is_ours(b)) state_of(b)->error = 0;
}

void socket_bio_retry_interrupted(BIO *b, bool on) noexcept {
  if (is_ours(b)) state_of(b)->retry_interrupted = on;
}

}  // namespace quillsec::tls
