// POSIX implementation of the platform interface.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/address_list.h"
#include "platform/platform.h"

namespace quillsec::platform {

// Sockets work here without any process-wide set-up, and the state in this file initialises
// itself, so there is nothing to start or stop.
void init() {}
void fini() {}

// The key is made without a destructor: a value left in a slot is just dropped when its thread
// ends. Whatever it refers to must be released by other means, such as thread_state_set.
int tls_create() {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) return -1;
  // pthread keys are small non-negative integers; a key that would not fit a
  // slot handle is given back.
  if (key > 0x7FFFFFFFu) {
    pthread_key_delete(key);
    return -1;
  }
  return static_cast<int>(key);
}

void tls_destroy(int slot) {
  // Takes the -1 of a failed tls_create and does nothing. tls_set and tls_get make no such check
  // and need a slot that was really created.
  if (slot >= 0) pthread_key_delete(static_cast<pthread_key_t>(slot));
}

void tls_set(int slot, std::intptr_t value) {
  // The integer is kept in the pointer value itself and nothing is allocated. A slot the thread
  // has not set holds a null pointer, which tls_get turns back into 0.
  pthread_setspecific(static_cast<pthread_key_t>(slot), reinterpret_cast<void *>(value));
}

std::intptr_t tls_get(int slot) {
  return reinterpret_cast<std::intptr_t>(pthread_getspecific(static_cast<pthread_key_t>(slot)));
}

namespace {

// A thread_local with a destructor: the C library runs it when the thread
// ends (the main thread's at exit) and keeps a library that dlclose would
// unload mapped until every such destructor has run.
struct thread_state_holder {
  void *value = nullptr;
  void (*cleanup)(void *) = nullptr;
  bool ended = false;
  ~thread_state_holder() {
    // Raised before the cleanup runs, so that a thread_state_set made from inside the cleanup is
    // refused instead of storing a value nobody would release.
    ended = true;
    if (value != nullptr) cleanup(value);
    // Cleared after the cleanup, not before: thread_state_get still returns the value while the
    // cleanup runs.
    value = nullptr;
  }
};

thread_local thread_state_holder thread_state;

}  // namespace

void *thread_state_get() {
  return thread_state.value;
}

// Touches the calling thread's holder alone, so no lock is needed. A value that is already there
// is replaced without being cleaned up, so the caller must deal with the old one first.
bool thread_state_set(void *value, void (*cleanup)(void *)) {
  thread_state_holder &h = thread_state;
  if (h.ended) return false;
  h.value = value;
  h.cleanup = cleanup;
  return true;
}

void thread_state_release_all() {}

int last_error() {
  return errno;
}
void set_last_error(int err) {
  errno = err;
}

bool is_would_block(int err) {
  // POSIX lets the two numbers differ, so both are tested even though they are equal on Linux.
  return err == EAGAIN || err == EWOULDBLOCK;
}
bool is_interrupted(int err) {
  return err == EINTR;
}
int error_invalid_argument() {
  return EINVAL;
}
int error_timed_out() {
  return ETIMEDOUT;
}

namespace {
// GNU's strerror_r returns its text (perhaps a static one); the XSI form
// fills buf and returns 0.
[[maybe_unused]] const char *strerror_result(const char *text, const char *) {
  return text;
}
// The return type of the system's strerror_r picks the overload at compile time, which leaves the
// other one unused. A failure becomes null, and error_text then prints the bare number.
[[maybe_unused]] const char *strerror_result(int r, const char *buf) {
  return r == 0 ? buf : nullptr;
}
}  // namespace

const char *error_text(int err, char *buf, std::size_t size) {
  if (size == 0) return buf;
  // Callers often format an error while errno still matters to them, and both strerror_r and
  // snprintf may change it.
  const int saved = errno;
  buf[0] = '\0';
  const char *text = strerror_result(::strerror_r(err, buf, size), buf);
  if (text == nullptr) {
    std::snprintf(buf, size, "system error %d", err);
  } else if (text != buf) {
    // The text lies outside buf, so it is copied in and cut to fit: with a size of 8, "Connection
    // refused" becomes "Connect" and the NUL.
    std::snprintf(buf, size, "%s", text);
  }
  errno = saved;
  return buf;
}

namespace {

// The process id, read once per process: every log line carries it. A child
// of fork forgets the parent's before it runs on.
constinit std::atomic<int> known_pid{0};

// Runs in the child as the pthread_atfork handler. It does nothing beyond one atomic store,
// because little else is allowed in the child of a process with several threads.
void forget_pid() {
  known_pid.store(0, std::memory_order_relaxed);
}

}  // namespace

int process_id() {
  // 0 stands for "not known yet", which no real process id equals. Two threads may both find 0 and
  // both store the same id, so relaxed order is enough.
  int pid = known_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    // The fork handler is registered once, before the first id is cached. If that fails, known_pid
    // stays 0 and each call asks the system, so a child cannot log under its parent's id.
    static const bool forgotten_at_fork = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    pid = static_cast<int>(getpid());
    if (forgotten_at_fork) known_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

namespace {

// A pthread start routine takes one pointer, so the function and its argument travel together in a
// heap block.
struct thread_start {
  void (*fn)(void *);
  void *arg;
};

void *run_thread_start(void *p) {
  // The new thread owns the block. It copies the contents and frees the block before calling fn,
  // which may run for as long as the process does.
  const thread_start start = *static_cast<thread_start *>(p);
  delete static_cast<thread_start *>(p);
  start.fn(start.arg);
  return nullptr;
}

}  // namespace

bool start_detached_thread(void (*fn)(void *), void *arg) noexcept {
  auto *start = new (std::nothrow) thread_start{fn, arg};
  if (start == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return false;
  }
  pthread_t thread;
  // The thread is created detached rather than detached afterwards, so its handle is not needed
  // once it runs. After a successful pthread_create the block belongs to the new thread and may
  // already be deleted, so it must not be touched here.
  const bool started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                       pthread_create(&thread, &attr, run_thread_start, start) == 0;
  pthread_attr_destroy(&attr);
  if (!started) delete start;
  return started;
}

void debug_output(const char *line, std::size_t len) {
  // One write per line, so that lines of concurrent threads do not mix. A
  // failing standard error loses the line; logging never fails the caller.
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, len);
  errno = saved;
}

bool read_environment(const char *name, char *buf, std::size_t size) {
  if (size == 0) return false;
  buf[0] = '\0';
  const int saved = errno;
  const char *v = std::getenv(name);
  errno = saved;
  if (v == nullptr) return false;
  const std::size_t n = std::strlen(v);
  // The terminating NUL needs a place too: with a size of 8, a value of 7 characters fits and one
  // of 8 is refused whole, not cut.
  if (n >= size) return false;
  std::memcpy(buf, v, n + 1);
  return true;
}

// ---- Sockets ---------------------------------------------------------------

socket_t create_tcp_socket(family f) {
  const int domain = f == family::ipv6 ? AF_INET6 : AF_INET;
  // The close-on-exec flag is set in the same call that creates the socket, so a fork and exec on
  // another thread cannot slip in between and inherit it.
  const int s = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return s < 0 ? invalid_socket : s;
}

void close_socket(socket_t s) {
  if (s == invalid_socket) return;
  // Sockets are often closed on a failure path, as in listen_tcp. The error that led there must
  // still be in errno afterwards.
  const int saved = errno;
  ::close(s);
  errno = saved;
}

// The second option is set even when the first fails, so -1 can mean that one of the two sizes did
// take effect.
int set_buffer_sizes(socket_t s, int send_bytes, int recv_bytes) {
  const int a = setsockopt(s, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes);
  const int b = setsockopt(s, SOL_SOCKET, SO_RCVBUF, &recv_bytes, sizeof recv_bytes);
  return a == 0 && b == 0 ? 0 : -1;
}

int set_no_delay(socket_t s, bool on) {
  const int v = on ? 1 : 0;
  return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? 0 : -1;
}

// With on set and 0 seconds, closing the socket discards unsent data and resets the connection
// instead of ending it in the normal way.
int set_linger(socket_t s, bool on, int seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  return setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -1;
}

int set_nonblocking(socket_t s, bool on) {
  // One system call, where reading the flags and writing them back is two.
  int value = on ? 1 : 0;
  return ioctl(s, FIONBIO, &value) == 0 ? 0 : -1;
}

// A descriptor whose flags cannot be read counts as blocking.
bool is_nonblocking(socket_t s) {
  const int flags = fcntl(s, F_GETFL, 0);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

int recv_timeout_ms(socket_t s) {
  const int saved = errno;
  timeval tv{};
  socklen_t n = sizeof tv;
  const int r = getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &n);
  errno = saved;
  if (r != 0 || tv.tv_sec < 0 || tv.tv_usec < 0) return 0;
  // Rounded up, so that a short time-out does not turn into 0, which would mean none: 1500
  // microseconds give (1500 + 999) / 1000 = 2 ms. The sum is done in long long and then capped at
  // the largest int.
  const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

int set_io_timeouts(socket_t s, int timeout_ms) {
  timeval tv{};
  // 1500 ms become 1 second and 500000 microseconds. A timeout_ms of 0 gives a zero timeval, which
  // the system takes as no time-out at all.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  const int a = setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int b = setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return a == 0 && b == 0 ? 0 : -1;
}

bool make_address(family f, const char *host, std::uint16_t port, address &out) {
  // Zeroed before anything is parsed, so a failed call leaves length 0 and no remains of an
  // earlier address.
  std::memset(&out, 0, sizeof out);
  static_assert(sizeof out.storage >= sizeof(sockaddr_in6));
  out.fam = f;
  if (host != nullptr && f == family::ipv4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // inet_pton gives 1 just for a valid numeric address of the family asked, so "::1" fails as
    // IPv4. A bad text sets no errno, which is why EINVAL is set at the end.
    if (inet_pton(AF_INET, host, &a.sin_addr) == 1) {
      std::memcpy(out.storage, &a, sizeof a);
      out.length = sizeof a;
      return true;
    }
  } else if (host != nullptr) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (inet_pton(AF_INET6, host, &a.sin6_addr) == 1) {
      std::memcpy(out.storage, &a, sizeof a);
      out.length = sizeof a;
      return true;
    }
  }
  errno = EINVAL;
  return false;
}

namespace {

using clock = std::chrono::steady_clock;

// poll on one descriptor until an event or the deadline; EINTR resumes with
// the time that is left. Returns poll's result and its revents.
int poll_until(socket_t s, short events, int timeout_ms, short &revents) {
  // The end is fixed once, so a stream of signals cannot stretch the wait. timeout_ms must not be
  // negative, since poll would take that as no limit; wait_ready refuses such values first.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  int left = timeout_ms;
  for (;;) {
    pollfd p{};
    p.fd = s;
    p.events = events;
    const int r = ::poll(&p, 1, left);
    if (r >= 0) {
      revents = p.revents;
      return r;
    }
    if (errno != EINTR) return r;
    // Rounded up: with 0.4 ms left, poll gets 1 rather than 0 and does not give up early. Once the
    // deadline has passed it gets 0, one last look without waiting.
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    left = remaining > 0 ? static_cast<int>(remaining) : 0;
  }
}

}  // namespace

int wait_ready(socket_t s, direction d, int timeout_ms, bool &ready) {
  ready = false;
  if (timeout_ms < 0) {
    errno = EINVAL;
    return -1;
  }
  const short events = d == direction::read ? POLLIN : POLLOUT;
  short revents = 0;
  const int r = poll_until(s, events, timeout_ms, revents);
  if (r <= 0) {
    // poll leaves errno alone when the time runs out. It is set here because connect_with_timeout
    // passes it on as its own error.
    if (r == 0) errno = ETIMEDOUT;
    return r;
  }
  // poll reports a descriptor that is not open as an event, not as a failure, so it is turned into
  // an error here.
  if (revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  // A hang-up makes a read ready, since recv then returns at once. For a write it does not count:
  // a wait ended by POLLHUP alone returns more than 0 with ready false.
  const short marks = d == direction::read ? (POLLIN | POLLHUP | POLLERR) : (POLLOUT | POLLERR);
  ready = (revents & marks) != 0;
  return r;
}

int connect_with_timeout(socket_t s, const address &addr, int timeout_ms) {
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return -1;
  // A blocking connect would run for the system's own time limit, so the socket is made
  // non-blocking and the waiting is left to wait_ready. The old flags are kept to be put back
  // below.
  if (!(flags & O_NONBLOCK) && fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return -1;

  int result = 0;
  if (::connect(s, reinterpret_cast<const sockaddr *>(addr.storage),
                static_cast<socklen_t>(addr.length)) != 0) {
    // EINTR: the connect goes on, as one in progress does.
    if (errno != EINPROGRESS && errno != EINTR) {
      result = -1;
    } else {
      bool ready = false;
      const int w = wait_ready(s, direction::write, timeout_ms, ready);
      if (w <= 0) {
        result = -1;  // errno is ETIMEDOUT or the wait's error
      } else {
        // An event alone does not mean connected, since a failed connect wakes the wait too.
        // SO_ERROR tells the two apart, and its value has to be copied to errno because getsockopt
        // itself succeeded.
        int err = 0;
        socklen_t n = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &n) != 0) {
          result = -1;
        } else if (err != 0) {
          errno = err;
          result = -1;
        }
      }
    }
  }
  // Reached on success and on failure alike, so the blocking mode is restored either way. A failed
  // socket stays open; closing it is the caller's job.
  if (!(flags & O_NONBLOCK)) {
    const int saved = errno;
    fcntl(s, F_SETFL, flags);
    errno = saved;
  }
  return result;
}

int send(socket_t s, const void *data, int len) {
  // len must not be negative, as the cast would make it a huge size. The count sent is at most
  // len, so it fits the int returned.
  const ssize_t n = ::send(s, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int>(n);
}

int recv(socket_t s, void *buf, int len) {
  // A len of 0 also returns 0, which a caller could not tell from a peer that has closed.
  const ssize_t n = ::recv(s, buf, static_cast<std::size_t>(len), 0);
  return n < 0 ? -1 : static_cast<int>(n);
}

// ---- Name lookup -------------------------------------------------------------

int resolve(const char *host, std::uint16_t port, std::vector<address> &out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming the socket type and protocol keeps the resolver from listing each address once per
  // socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // No AI_ADDRCONFIG: it drops ::1 on hosts whose only IPv6 address is the
  // loopback one, and a family that cannot connect just fails its attempt.
  addrinfo *list = nullptr;
  const int saved = errno;
  const int r = ::getaddrinfo(host, nullptr, &hints, &list);
  if (r != 0) {
    // With EAI_SYSTEM the reason is in errno, so it is left there. For the other codes errno means
    // nothing and gets its old value back.
    if (r != EAI_SYSTEM) errno = saved;
    return r;
  }
  // The lookup was made without a service, so the port is filled in here. The entries are copied
  // and append_addresses does not throw, so the list is freed on both outcomes.
  const int result = append_addresses(list, port, out);
  ::freeaddrinfo(list);
  return result;
}

const char *resolve_error_text(int err) {
  return ::gai_strerror(err);
}

int resolve_error_memory() {
  return EAI_MEMORY;
}

int resolve_error_again() {
  return EAI_AGAIN;
}

family address_family(const address &a) {
  // Goes by the family inside storage, not by fam, which is how accept_tcp and local_address can
  // use it to fill fam in. Anything other than AF_INET6, a zeroed address included, counts as
  // IPv4.
  sockaddr_storage ss{};
  std::memcpy(&ss, a.storage, sizeof ss < sizeof a.storage ? sizeof ss : sizeof a.storage);
  return ss.ss_family == AF_INET6 ? family::ipv6 : family::ipv4;
}

bool address_text(const address &a, char *buf, std::size_t size) {
  if (buf == nullptr || size == 0) return false;
  const int saved = errno;
  const char *r = nullptr;
  if (address_family(a) == family::ipv6) {
    sockaddr_in6 in{};
    std::memcpy(&in, a.storage, sizeof in);
    r = inet_ntop(AF_INET6, &in.sin6_addr, buf, static_cast<socklen_t>(size));
  } else {
    sockaddr_in in{};
    std::memcpy(&in, a.storage, sizeof in);
    r = inet_ntop(AF_INET, &in.sin_addr, buf, static_cast<socklen_t>(size));
  }
  // A buffer that is too small shows in the return value alone; errno is put back.
  errno = saved;
  return r != nullptr;
}

int send_nowait(socket_t s, const void *data, int len) {
  const ssize_t n = ::send(s, data, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n < 0 ? -1 : static_cast<int>(n);
}

int try_send(socket_t s, const void *data, int len) {
  const int n = send_nowait(s, data, len);
  // No socket to send on: left to the caller's usual wait, which reports it.
  return n < 0 && (errno == EBADF || errno == ENOTSOCK) ? send_not_tried : n;
}

int recv_nowait(socket_t s, void *buf, int len) {
  const ssize_t n = ::recv(s, buf, static_cast<std::size_t>(len), MSG_DONTWAIT);
  return n < 0 ? -1 : static_cast<int>(n);
}

// ---- Readiness ------------------------------------------------------------------

socket_t create_nonblocking_tcp_socket(family f) {
  const int domain = f == family::ipv6 ? AF_INET6 : AF_INET;
  const int s = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  return s < 0 ? invalid_socket : s;
}

int connect_start(socket_t s, const address &addr) {
  if (::connect(s, reinterpret_cast<const sockaddr *>(addr.storage),
                static_cast<socklen_t>(addr.length)) == 0) {
    return 0;
  }
  // EINTR: the connect goes on in the background, as one in progress does.
  return errno == EINPROGRESS || errno == EINTR ? 1 : -1;
}

int connect_result(socket_t s) {
  int err = 0;
  socklen_t n = sizeof err;
  // Reading SO_ERROR also clears it, so ask once for each connect and keep the answer.
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &n) != 0) return -1;
  if (err == 0) return 0;
  errno = err;
  return -1;
}

namespace {

// The token of the poller's own wake-up descriptor; callers' tokens never
// reach it in practice (the engine's are slot numbers and generations).
constexpr std::uint64_t wake_token = std::numeric_limits<std::uint64_t>::max();

// Errors and hang-ups need no bit, as epoll reports them unasked, even for an interest of 0.
// EPOLLET is left out, which makes the reports level-triggered.
std::uint32_t epoll_interest(unsigned interest) {
  std::uint32_t e = 0;
  if ((interest & ready_read) != 0) e |= EPOLLIN;
  if ((interest & ready_write) != 0) e |= EPOLLOUT;
  return e;
}

}  // namespace

// wake() uses wake_fd and wake_pending from any thread. watched is a plain counter and belongs to
// the owner's thread. The destructor also copes with a half-built state, where a descriptor is
// still -1.
struct poller::state {
  int ep = -1;
  int wake_fd = -1;
  std::atomic<bool> wake_pending{false};
  std::size_t watched = 0;
  ~state() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (ep >= 0) ::close(ep);
  }
};

poller::poller() noexcept {
  auto *st = new (std::nothrow) state;
  if (st == nullptr) {
    errno = ENOMEM;
    return;
  }
  st->ep = epoll_create1(EPOLL_CLOEXEC);
  // When epoll_create1 fails, eventfd is not called, so errno still holds the first failure.
  st->wake_fd = st->ep >= 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = wake_token;
  if (st->wake_fd < 0 || epoll_ctl(st->ep, EPOLL_CTL_ADD, st->wake_fd, &ev) != 0) {
    const int saved = errno;
    delete st;
    errno = saved;
    return;
  }
  // Set last, once both descriptors exist and are linked, because valid() tests nothing but this
  // pointer. The other methods use it unchecked.
  state_ = st;
}

poller::~poller() {
  delete state_;
}

int poller::add(socket_t s, unsigned interest, std::uint64_t token) noexcept {
  epoll_event ev{};
  ev.events = epoll_interest(interest);
  ev.data.u64 = token;
  // epoll refuses a socket that is already in the set. The count goes up after success only, so a
  // duplicate does not change size().
  if (epoll_ctl(state_->ep, EPOLL_CTL_ADD, s, &ev) != 0) return -1;
  ++state_->watched;
  return 0;
}

int poller::change(socket_t s, unsigned interest, std::uint64_t token) noexcept {
  epoll_event ev{};
  ev.events = epoll_interest(interest);
  ev.data.u64 = token;
  return epoll_ctl(state_->ep, EPOLL_CTL_MOD, s, &ev) == 0 ? 0 : -1;
}

int poller::remove(socket_t s) noexcept {
  if (epoll_ctl(state_->ep, EPOLL_CTL_DEL, s, nullptr) != 0) return -1;
  --state_->watched;
  return 0;
}

void poller::close(socket_t s) noexcept {
  forget(s);
  close_socket(s);
}

// The socket is not looked up, so s must be one that was added and not yet removed; otherwise the
// count goes wrong, and from 0 it would wrap round.
void poller::forget(socket_t) noexcept {
  // Closing the last descriptor of a socket takes it out of every epoll set.
  --state_->watched;
}

int poller::wait(ready_event *out, int max, int timeout_ms) noexcept {
  // One call takes at most 256 events, whatever max is. Sockets left over are still ready and come
  // up in the next wait.
  constexpr int batch = 256;
  epoll_event events[batch];
  const int n =
      epoll_wait(state_->ep, events, max < batch ? max : batch, timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const epoll_event &e = events[i];
    if (e.data.u64 == wake_token) {
      // Drained before the flag is cleared, so that a wake-up sent after
      // this point writes again.
      std::uint64_t v;
      [[maybe_unused]] const ssize_t r = ::read(state_->wake_fd, &v, sizeof v);
      // A wake() that falls between the read and this store writes nothing, but this wait is
      // already returning. The owner must therefore look at its queue after each wait, even one
      // that returned 0.
      state_->wake_pending.store(false);
      continue;
    }
    unsigned bits = 0;
    if ((e.events & EPOLLIN) != 0) bits |= ready_read;
    if ((e.events & EPOLLOUT) != 0) bits |= ready_write;
    // An error bit can come along with the read or write bits, so data that arrived before a
    // hang-up is still announced.
    if ((e.events & (EPOLLERR | EPOLLHUP)) != 0) bits |= ready_error;
    out[count++] = ready_event{e.data.u64, bits};
  }
  return count;
}

void poller::wake() noexcept {
  // The first wake-up since the last drain writes to the eventfd; later ones find the flag set and
  // return without a system call. Work must be queued before this call, or the owner may wake and
  // miss it.
  if (state_->wake_pending.exchange(true)) return;
  const int saved = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t r = ::write(state_->wake_fd, &one, sizeof one);
  errno = saved;
}

std::size_t poller::size() const noexcept {
  return state_->watched;
}

wait_handle::wait_handle() noexcept : handle_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

wait_handle::~wait_handle() {
  if (handle_ >= 0) close_socket(static_cast<int>(handle_));
}

bool wait_handle::valid() const noexcept {
  return handle_ >= 0;
}

void wait_handle::set() noexcept {
  const int saved = errno;
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd's counter, and the descriptor is readable while the counter is above 0.
  [[maybe_unused]] const ssize_t r = ::write(static_cast<int>(handle_), &one, sizeof one);
  errno = saved;
}

void wait_handle::clear() noexcept {
  const int saved = errno;
  std::uint64_t v;
  // One read takes the whole counter: after three set() calls it returns 3 and leaves 0. When the
  // counter is already 0, the non-blocking read fails at once instead of waiting.
  [[maybe_unused]] const ssize_t r = ::read(static_cast<int>(handle_), &v, sizeof v);
  errno = saved;
}

long long descriptor_limit() noexcept {
  rlimit l{};
  // No limit, and a limit too large for long long, both come back as -1.
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return -1;
  return l.rlim_cur > static_cast<rlim_t>(std::numeric_limits<long long>::max())
             ? -1
             : static_cast<long long>(l.rlim_cur);
}

long long open_descriptors() noexcept {
  const int saved = errno;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) {
    errno = saved;
    return -1;
  }
  long long n = 0;
  while (const dirent *e = readdir(d)) {
    // Skips the "." and ".." entries; the others are named after descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  errno = saved;
  // With five descriptors open, the listing adds its own and n is 6, so 5 is returned.
  return n > 0 ? n - 1 : 0;  // without the descriptor of the listing itself
}

// ---- Listening sockets -------------------------------------------------------

socket_t listen_tcp(const address &addr, int backlog) {
  const int domain = addr.fam == family::ipv6 ? AF_INET6 : AF_INET;
  const int s = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (s < 0) return invalid_socket;
  // Both options have to be set before bind, which acts on them. The chain below stops at the
  // first step that fails, and close_socket keeps that step's errno for the caller.
  const int one = 1;
  // Linux never lets two sockets listen on one port through SO_REUSEADDR;
  // it only lets a new listener take a port whose connections linger.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (domain == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      ::bind(s, reinterpret_cast<const sockaddr *>(addr.storage),
             static_cast<socklen_t>(addr.length)) != 0 ||
      ::listen(s, backlog) != 0) {
    close_socket(s);
    return invalid_socket;
  }
  return s;
}

socket_t accept_tcp(socket_t listener, address &peer) {
  std::memset(&peer, 0, sizeof peer);
  static_assert(sizeof peer.storage >= sizeof(sockaddr_storage));
  socklen_t len = sizeof(sockaddr_storage);
  int s;
  do {
    // The flags are given again because on Linux an accepted socket does not take them over from
    // its listener.
    s = ::accept4(listener, reinterpret_cast<sockaddr *>(peer.storage), &len,
                  SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return invalid_socket;
  peer.length = static_cast<int>(len);
  peer.fam = address_family(peer);
  return s;
}

bool local_address(socket_t s, address &out) {
  std::memset(&out, 0, sizeof out);
  socklen_t len = sizeof(sockaddr_storage);
  // For a listener bound to port 0 this yields the port the system picked, which address_port can
  // then read.
  if (::getsockname(s, reinterpret_cast<sockaddr *>(out.storage), &len) != 0) return false;
  out.length = static_cast<int>(len);
  out.fam = address_family(out);
  return true;
}

std::uint16_t address_port(const address &a) {
  if (address_family(a) == family::ipv6) {
    sockaddr_in6 in{};
    std::memcpy(&in, a.storage, sizeof in);
    return ntohs(in.sin6_port);
  }
  sockaddr_in in{};
  std::memcpy(&in, a.storage, sizeof in);
  return ntohs(in.sin_port);
}

bool is_out_of_descriptors(int err) {
  // EMFILE is the process's own limit, ENFILE the one of the whole system.
  return err == EMFILE || err == ENFILE;
}

// ---- System trust store ------------------------------------------------------

bool system_root_certificates(void (*)(const unsigned char *, std::size_t, void *), void *) {
  // The system's roots are OpenSSL's default files and folders.
  return false;
}

}  // namespace quillsec::platform
