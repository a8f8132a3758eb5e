// Windows implementation of the platform interface: Winsock 2, select-based
// readiness for one socket and WSAPoll for many, Windows error numbers
// (WSAGetLastError), TlsAlloc slots and the debugger's output channel as the
// default log sink.
#include <process.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

// The certificate store's types come from windows.h.
#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/address_list.h"
#include "platform/platform.h"

namespace quillsec::platform {

static_assert(AF_INET == 2 && AF_INET6 == 23, "socket families as callers pass them");
static_assert(WSAEWOULDBLOCK == 10035 && WSAEINTR == 10004);

namespace {

// Keeps GetLastError (which WSAGetLastError reads) across calls that may
// change it on success.
class error_keeper {
 public:
  error_keeper() : saved_(GetLastError()) {}
  ~error_keeper() { SetLastError(saved_); }
  error_keeper(const error_keeper &) = delete;
  error_keeper &operator=(const error_keeper &) = delete;

 private:
  DWORD saved_;
};

SOCKET native(socket_t s) {
  // INVALID_SOCKET for -1; other handles are small positive values.
  return s == invalid_socket ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned int>(s));
}

// Windows cannot report whether a socket is in non-blocking mode, so the
// sockets this layer switched to it are remembered here; connect_with_timeout
// uses the record to put the mode back as it found it.
struct nonblocking_record {
  std::mutex m;
  std::unordered_set<socket_t> sockets;
};

nonblocking_record &nonblocking() {
  // Never destroyed: sockets may be closed while the process exits.
  static nonblocking_record *r = new nonblocking_record;
  return *r;
}

bool is_marked_nonblocking(socket_t s) {
  auto &r = nonblocking();
  std::lock_guard lock(r.m);
  return r.sockets.count(s) != 0;
}

void mark_nonblocking(socket_t s, bool on) {
  auto &r = nonblocking();
  std::lock_guard lock(r.m);
  try {
    if (on) {
      r.sockets.insert(s);
    } else {
      r.sockets.erase(s);
    }
  } catch (...) {
    // Out of memory: the socket is then taken as blocking, so a later
    // connect_with_timeout leaves it blocking.
  }
}

int set_fionbio(socket_t s, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(native(s), FIONBIO, &mode) == 0 ? 0 : -1;
}

timeval to_timeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

using clock = std::chrono::steady_clock;

// One select on one socket, resumed with the time left when interrupted.
// read/write/except say which sets hold the socket; on return they say where
// it was marked.
int select_one(socket_t s, int timeout_ms, bool &read, bool &write, bool &except) {
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  int left = timeout_ms;
  for (;;) {
    fd_set rs, ws, es;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    FD_ZERO(&es);
    if (read) FD_SET(native(s), &rs);
    if (write) FD_SET(native(s), &ws);
    if (except) FD_SET(native(s), &es);
    timeval tv = to_timeval(left);
    // The first argument is ignored by Windows: fd_set holds a count of
    // sockets, not a bit per descriptor, so no descriptor limit applies.
    const int r =
        ::select(0, read ? &rs : nullptr, write ? &ws : nullptr, except ? &es : nullptr, &tv);
    if (r != SOCKET_ERROR) {
      read = read && FD_ISSET(native(s), &rs);
      write = write && FD_ISSET(native(s), &ws);
      except = except && FD_ISSET(native(s), &es);
      return r;
    }
    if (WSAGetLastError() != WSAEINTR) return -1;
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    left = remaining > 0 ? static_cast<int>(remaining) : 0;
  }
}

}  // namespace

void init() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

void fini() {
  WSACleanup();
}

int tls_create() {
  const DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return -1;
  if (index > static_cast<DWORD>(INT_MAX)) {
    TlsFree(index);
    return -1;
  }
  return static_cast<int>(index);
}

void tls_destroy(int slot) {
  if (slot >= 0) TlsFree(static_cast<DWORD>(slot));
}

void tls_set(int slot, std::intptr_t value) {
  error_keeper keep;
  TlsSetValue(static_cast<DWORD>(slot), reinterpret_cast<void *>(value));
}

std::intptr_t tls_get(int slot) {
  // TlsGetValue clears the last error on success; a caller reading its
  // detail error after a failure still sees the failure's number.
  error_keeper keep;
  return reinterpret_cast<std::intptr_t>(TlsGetValue(static_cast<DWORD>(slot)));
}

namespace {

// Fiber-local storage: Windows hands a slot's value to the slot's callback
// when a thread ends, in programs and DLLs alike, and FlsFree hands over
// every thread's value at once. (A C++ thread_local with a destructor is not
// used: MinGW may free its storage before the destructor runs.)
constinit std::atomic<void (*)(void *)> thread_state_cleanup{nullptr};

void WINAPI run_thread_state_cleanup(void *value) {
  void (*cleanup)(void *) = thread_state_cleanup.load();
  if (value != nullptr && cleanup != nullptr) cleanup(value);
}

struct thread_state_slot {
  std::atomic<DWORD> index{FlsAlloc(run_thread_state_cleanup)};
};

thread_state_slot &state_slot() {
  // Made on first use and kept; freed only by thread_state_release_all.
  static thread_state_slot *const slot = new (std::nothrow) thread_state_slot;
  return *slot;
}

}  // namespace

void *thread_state_get() {
  error_keeper keep;
  const DWORD index = state_slot().index.load(std::memory_order_acquire);
  return index != FLS_OUT_OF_INDEXES ? FlsGetValue(index) : nullptr;
}

bool thread_state_set(void *value, void (*cleanup)(void *)) {
  error_keeper keep;
  thread_state_cleanup.store(cleanup);
  const DWORD index = state_slot().index.load(std::memory_order_acquire);
  return index != FLS_OUT_OF_INDEXES && FlsSetValue(index, value) != 0;
}

void thread_state_release_all() {
  const DWORD index = state_slot().index.exchange(FLS_OUT_OF_INDEXES);
  if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
}

int last_error() {
  return WSAGetLastError();
}
void set_last_error(int err) {
  WSASetLastError(err);
}

bool is_would_block(int err) {
  return err == WSAEWOULDBLOCK;
}
bool is_interrupted(int err) {
  return err == WSAEINTR;
}
int error_invalid_argument() {
  return WSAEINVAL;
}
int error_timed_out() {
  return WSAETIMEDOUT;
}

const char *error_text(int err, char *buf, std::size_t size) {
  if (size == 0) return buf;
  error_keeper keep;
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(err), 0, buf, static_cast<DWORD>(size), nullptr);
  if (n == 0) {
    std::snprintf(buf, size, "system error %d", err);
    return buf;
  }
  // Without the full stop and line break that system messages end in.
  for (DWORD i = n; i > 0 && (buf[i - 1] == '\r' || buf[i - 1] == '\n' || buf[i - 1] == ' ' ||
                              buf[i - 1] == '.');
       --i) {
    buf[i - 1] = '\0';
  }
  return buf;
}

int process_id() {
  return _getpid();
}

namespace {

struct thread_start {
  void (*fn)(void *);
  void *arg;
};

unsigned __stdcall run_thread_start(void *p) {
  const thread_start start = *static_cast<thread_start *>(p);
  delete static_cast<thread_start *>(p);
  start.fn(start.arg);
  return 0;
}

}  // namespace

// A thread of its own rather than a detached std::thread: the POSIX thread
// layer of the mingw-w64 runtime can reuse the record of a thread detached
// just after it started while that thread is still ending, and the next
// thread then runs nothing or the wrong function.
bool start_detached_thread(void (*fn)(void *), void *arg) noexcept {
  auto *start = new (std::nothrow) thread_start{fn, arg};
  if (start == nullptr) return false;
  const std::uintptr_t thread = _beginthreadex(nullptr, 0, run_thread_start, start, 0, nullptr);
  if (thread == 0) {
    delete start;
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

void debug_output(const char *line, std::size_t len) {
  // The log writer hands over a NUL-terminated line; len is its length.
  static_cast<void>(len);
  error_keeper keep;
  OutputDebugStringA(line);
}

bool read_environment(const char *name, char *buf, std::size_t size) {
  if (size == 0) return false;
  buf[0] = '\0';
  error_keeper keep;
  const DWORD n = GetEnvironmentVariableA(name, buf, static_cast<DWORD>(size));
  if (n == 0 || n >= size) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

// ---- Sockets ---------------------------------------------------------------

namespace {

// A new socket handle as the interface's int. Socket handles are small; one
// that would not fit is given back.
socket_t adopt(SOCKET s) {
  if (s == INVALID_SOCKET) return invalid_socket;
  if (s > static_cast<SOCKET>(INT_MAX)) {
    closesocket(s);
    WSASetLastError(WSAEMFILE);
    return invalid_socket;
  }
  return static_cast<socket_t>(s);
}

}  // namespace

socket_t create_tcp_socket(family f) {
  const int af = f == family::ipv6 ? AF_INET6 : AF_INET;
  const socket_t result = adopt(WSASocketW(af, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (result != invalid_socket) mark_nonblocking(result, false);  // a new socket blocks
  return result;
}

void close_socket(socket_t s) {
  if (s == invalid_socket) return;
  error_keeper keep;
  mark_nonblocking(s, false);
  closesocket(native(s));
}

int set_buffer_sizes(socket_t s, int send_bytes, int recv_bytes) {
  const int a = setsockopt(native(s), SOL_SOCKET, SO_SNDBUF,
                           reinterpret_cast<const char *>(&send_bytes), sizeof send_bytes);
  const int b = setsockopt(native(s), SOL_SOCKET, SO_RCVBUF,
                           reinterpret_cast<const char *>(&recv_bytes), sizeof recv_bytes);
  return a == 0 && b == 0 ? 0 : -1;
}

int set_no_delay(socket_t s, bool on) {
  const BOOL v = on ? TRUE : FALSE;
  return setsockopt(native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&v),
                    sizeof v) == 0
             ? 0
             : -1;
}

int set_linger(socket_t s, bool on, int seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = static_cast<u_short>(seconds < 0 ? 0 : seconds > 0xFFFF ? 0xFFFF : seconds);
  return setsockopt(native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l),
                    sizeof l) == 0
             ? 0
             : -1;
}

int set_nonblocking(socket_t s, bool on) {
  if (set_fionbio(s, on) != 0) return -1;
  mark_nonblocking(s, on);
  return 0;
}

bool is_nonblocking(socket_t s) {
  return is_marked_nonblocking(s);
}

int recv_timeout_ms(socket_t s) {
  error_keeper keep;
  DWORD ms = 0;
  int n = sizeof ms;
  if (getsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&ms), &n) != 0) {
    return 0;
  }
  return ms > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

int set_io_timeouts(socket_t s, int timeout_ms) {
  // Windows takes these time-outs as a DWORD count of milliseconds.
  const DWORD ms = timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms);
  const int a = setsockopt(native(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms),
                           sizeof ms);
  const int b = setsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms),
                           sizeof ms);
  return a == 0 && b == 0 ? 0 : -1;
}

bool make_address(family f, const char *host, std::uint16_t port, address &out) {
  std::memset(&out, 0, sizeof out);
  static_assert(sizeof out.storage >= sizeof(sockaddr_in6));
  out.fam = f;
  if (host != nullptr && f == family::ipv4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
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
  WSASetLastError(WSAEINVAL);
  return false;
}

int wait_ready(socket_t s, direction d, int timeout_ms, bool &ready) {
  ready = false;
  if (timeout_ms < 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  // Readable covers data, an orderly close and a reset (recv then reports
  // it). Writable also watches the exception set, where Windows marks a
  // failed connect, so that an error ends the wait as on other systems.
  bool read = d == direction::read;
  bool write = d == direction::write;
  bool except = write;
  const int r = select_one(s, timeout_ms, read, write, except);
  if (r <= 0) {
    if (r == 0) WSASetLastError(WSAETIMEDOUT);
    return r;
  }
  ready = read || write || except;
  return r;
}

int connect_with_timeout(socket_t s, const address &addr, int timeout_ms) {
  const bool was_nonblocking = is_marked_nonblocking(s);
  if (!was_nonblocking && set_fionbio(s, true) != 0) return -1;

  int result = 0;
  if (::connect(native(s), reinterpret_cast<const sockaddr *>(addr.storage), addr.length) != 0) {
    // WSAEINTR: the connect goes on, as one in progress does.
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) {
      result = -1;
    } else if (timeout_ms < 0) {
      WSASetLastError(WSAEINVAL);
      result = -1;
    } else {
      // A finished connect marks the write set; a failed one the exception
      // set. Either way SO_ERROR holds the outcome.
      bool read = false, write = true, except = true;
      const int w = select_one(s, timeout_ms, read, write, except);
      if (w < 0) {
        result = -1;
      } else if (w == 0) {
        WSASetLastError(WSAETIMEDOUT);
        result = -1;
      } else {
        int so_error = 0;
        int n = sizeof so_error;
        if (getsockopt(native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&so_error), &n) !=
            0) {
          result = -1;
        } else if (so_error != 0) {
          WSASetLastError(so_error);
          result = -1;
        } else if (!write) {
          // Marked only as an exception, yet no error recorded.
          WSASetLastError(WSAECONNREFUSED);
          result = -1;
        }
      }
    }
  }
  if (!was_nonblocking) {
    error_keeper keep;
    set_fionbio(s, false);
  }
  return result;
}

int send(socket_t s, const void *data, int len) {
  // Windows raises no signal for a send to a closed peer.
  const int n = ::send(native(s), static_cast<const char *>(data), len, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int recv(socket_t s, void *buf, int len) {
  const int n = ::recv(native(s), static_cast<char *>(buf), len, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// ---- Name lookup -------------------------------------------------------------

int resolve(const char *host, std::uint16_t port, std::vector<address> &out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *list = nullptr;
  const int r = ::getaddrinfo(host, nullptr, &hints, &list);
  if (r != 0) return r;
  const int result = append_addresses(list, port, out);
  ::freeaddrinfo(list);
  return result;
}

const char *resolve_error_text(int err) {
  // gai_strerrorA shares one buffer between threads; the system's message
  // text is formatted into one of the calling thread's own instead.
  thread_local char text[256];
  error_keeper keep;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(err), 0, text, sizeof text, nullptr);
  if (n == 0) {
    std::snprintf(text, sizeof text, "name lookup error %d", err);
    return text;
  }
  // Without the line break that system messages end in.
  for (DWORD i = n; i > 0 && (text[i - 1] == '\r' || text[i - 1] == '\n' || text[i - 1] == ' ');
       --i) {
    text[i - 1] = '\0';
  }
  return text;
}

int resolve_error_memory() {
  return EAI_MEMORY;
}

int resolve_error_again() {
  return EAI_AGAIN;
}

family address_family(const address &a) {
  sockaddr_storage ss{};
  std::memcpy(&ss, a.storage, sizeof ss < sizeof a.storage ? sizeof ss : sizeof a.storage);
  return ss.ss_family == AF_INET6 ? family::ipv6 : family::ipv4;
}

bool address_text(const address &a, char *buf, std::size_t size) {
  if (buf == nullptr || size == 0) return false;
  error_keeper keep;
  const char *r = nullptr;
  if (address_family(a) == family::ipv6) {
    sockaddr_in6 in{};
    std::memcpy(&in, a.storage, sizeof in);
    r = inet_ntop(AF_INET6, &in.sin6_addr, buf, size);
  } else {
    sockaddr_in in{};
    std::memcpy(&in, a.storage, sizeof in);
    r = inet_ntop(AF_INET, &in.sin_addr, buf, size);
  }
  return r != nullptr;
}

namespace {

// Winsock has no per-call flag for this: a blocking socket is switched to
// non-blocking mode for the one call.
template <class Call>
int without_blocking(socket_t s, Call call) {
  const bool was = is_marked_nonblocking(s);
  if (!was && set_fionbio(s, true) != 0) return -1;
  const int n = call();
  if (!was) {
    error_keeper keep;
    set_fionbio(s, false);
  }
  return n;
}

}  // namespace

int send_nowait(socket_t s, const void *data, int len) {
  return without_blocking(s, [&] { return send(s, data, len); });
}

int try_send(socket_t, const void *, int) {
  // Winsock's send has no per-call non-blocking flag (send_nowait switches
  // the socket's mode twice): the caller waits first, as before.
  return send_not_tried;
}

int recv_nowait(socket_t s, void *buf, int len) {
  return without_blocking(s, [&] { return recv(s, buf, len); });
}

// ---- Readiness ------------------------------------------------------------------

socket_t create_nonblocking_tcp_socket(family f) {
  const socket_t s = create_tcp_socket(f);
  if (s != invalid_socket && set_nonblocking(s, true) != 0) {
    error_keeper keep;
    close_socket(s);
    return invalid_socket;
  }
  return s;
}

int connect_start(socket_t s, const address &addr) {
  if (::connect(native(s), reinterpret_cast<const sockaddr *>(addr.storage), addr.length) == 0) {
    return 0;
  }
  const int err = WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINTR ? 1 : -1;
}

int connect_result(socket_t s) {
  int err = 0;
  int n = sizeof err;
  if (getsockopt(native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &n) != 0) {
    return -1;
  }
  if (err == 0) return 0;
  WSASetLastError(err);
  return -1;
}

// WSAPoll over an array of the watched sockets. Its first entry is the
// wake-up: a UDP socket on the loopback address connected to itself, which
// wake() sends one datagram to (WSAPoll waits on sockets only). A socket
// leaving the array is replaced by the last one, so every change is O(1).
struct poller::state {
  std::vector<WSAPOLLFD> fds;
  std::vector<std::uint64_t> tokens;
  std::unordered_map<SOCKET, std::size_t> index;
  SOCKET wake_socket = INVALID_SOCKET;
  std::atomic<bool> wake_pending{false};
  std::size_t next = 1;  // where the next wait starts reporting, for fairness
  ~state() {
    if (wake_socket != INVALID_SOCKET) closesocket(wake_socket);
  }
};

namespace {

SHORT poll_interest(unsigned interest) {
  SHORT e = 0;
  if ((interest & ready_read) != 0) e |= POLLRDNORM;
  if ((interest & ready_write) != 0) e |= POLLWRNORM;
  return e;
}

SOCKET make_wake_socket() {
  const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int n = sizeof a;
  u_long on = 1;
  if (bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
      ioctlsocket(s, FIONBIO, &on) != 0) {
    error_keeper keep;
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

poller::poller() noexcept {
  auto *st = new (std::nothrow) state;
  if (st == nullptr) {
    WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
    return;
  }
  st->wake_socket = make_wake_socket();
  if (st->wake_socket == INVALID_SOCKET) {
    error_keeper keep;
    delete st;
    return;
  }
  try {
    st->fds.push_back(WSAPOLLFD{st->wake_socket, POLLRDNORM, 0});
    st->tokens.push_back(0);
  } catch (const std::bad_alloc &) {
    delete st;
    WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
    return;
  }
  state_ = st;
}

poller::~poller() {
  delete state_;
}

int poller::add(socket_t s, unsigned interest, std::uint64_t token) noexcept {
  state &st = *state_;
  const SOCKET h = native(s);
  try {
    if (!st.index.emplace(h, st.fds.size()).second) {
      WSASetLastError(WSAEINVAL);
      return -1;
    }
  } catch (const std::bad_alloc &) {
    WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
    return -1;
  }
  try {
    // Room first, so that the two arrays never differ in length.
    if (st.fds.size() == st.fds.capacity()) st.fds.reserve(st.fds.size() * 2);
    if (st.tokens.size() == st.tokens.capacity()) st.tokens.reserve(st.tokens.size() * 2);
  } catch (const std::bad_alloc &) {
    st.index.erase(h);
    WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
    return -1;
  }
  st.fds.push_back(WSAPOLLFD{h, poll_interest(interest), 0});
  st.tokens.push_back(token);
  return 0;
}

int poller::change(socket_t s, unsigned interest, std::uint64_t token) noexcept {
  state &st = *state_;
  const auto it = st.index.find(native(s));
  if (it == st.index.end()) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  st.fds[it->second].events = poll_interest(interest);
  st.tokens[it->second] = token;
  return 0;
}

int poller::remove(socket_t s) noexcept {
  state &st = *state_;
  const auto it = st.index.find(native(s));
  if (it == st.index.end()) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  const std::size_t i = it->second;
  st.index.erase(it);
  const std::size_t last = st.fds.size() - 1;
  if (i != last) {
    st.fds[i] = st.fds[last];
    st.tokens[i] = st.tokens[last];
    st.index[st.fds[i].fd] = i;
  }
  st.fds.pop_back();
  st.tokens.pop_back();
  return 0;
}

void poller::close(socket_t s) noexcept {
  forget(s);
  close_socket(s);
}

void poller::forget(socket_t s) noexcept {
  error_keeper keep;
  remove(s);
}

int poller::wait(ready_event *out, int max, int timeout_ms) noexcept {
  state &st = *state_;
  const int n =
      WSAPoll(st.fds.data(), static_cast<ULONG>(st.fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
  if (n == 0) return 0;
  if (st.fds[0].revents != 0) {
    // Drained before the flag is cleared, so that a wake-up sent after this
    // point sends again.
    char buf[64];
    while (::recv(st.wake_socket, buf, sizeof buf, 0) > 0) {
    }
    st.wake_pending.store(false);
  }
  // Reported from where the last wait stopped, so that with more ready
  // sockets than max each gets its turn.
  const std::size_t total = st.fds.size();
  const std::size_t start = st.next < total ? st.next : 1;
  int count = 0;
  for (std::size_t k = 0; k + 1 < total && count < max; ++k) {
    const std::size_t i = 1 + (start - 1 + k) % (total - 1);
    const SHORT r = st.fds[i].revents;
    if (r == 0) continue;
    unsigned bits = 0;
    if ((r & POLLRDNORM) != 0) bits |= ready_read;
    if ((r & POLLWRNORM) != 0) bits |= ready_write;
    if ((r & (POLLERR | POLLHUP | POLLNVAL)) != 0) bits |= ready_error;
    out[count++] = ready_event{st.tokens[i], bits};
    st.next = i + 1 < total ? i + 1 : 1;
  }
  return count;
}

void poller::wake() noexcept {
  if (state_->wake_pending.exchange(true)) return;
  error_keeper keep;
  const char one = 1;
  ::send(state_->wake_socket, &one, 1, 0);
}

std::size_t poller::size() const noexcept {
  return state_->fds.size() - 1;
}

wait_handle::wait_handle() noexcept
    : handle_(reinterpret_cast<std::intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

wait_handle::~wait_handle() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool wait_handle::valid() const noexcept {
  return handle_ != 0;
}

void wait_handle::set() noexcept {
  error_keeper keep;
  SetEvent(reinterpret_cast<HANDLE>(handle_));
}

void wait_handle::clear() noexcept {
  error_keeper keep;
  ResetEvent(reinterpret_cast<HANDLE>(handle_));
}

long long descriptor_limit() noexcept {
  return -1;
}

long long open_descriptors() noexcept {
  return -1;
}

// ---- Listening sockets -------------------------------------------------------

socket_t listen_tcp(const address &addr, int backlog) {
  const socket_t s = create_tcp_socket(addr.fam);
  if (s == invalid_socket) return invalid_socket;
  const BOOL one = TRUE;
  const DWORD v6only = 1;
  // Exclusive use: no other socket may bind the port while this one holds
  // it (Windows would otherwise let a second listener share it).
  if (setsockopt(native(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
                 sizeof one) != 0 ||
      (addr.fam == family::ipv6 &&
       setsockopt(native(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&v6only),
                  sizeof v6only) != 0) ||
      ::bind(native(s), reinterpret_cast<const sockaddr *>(addr.storage), addr.length) != 0 ||
      ::listen(native(s), backlog) != 0 || set_nonblocking(s, true) != 0) {
    const int err = WSAGetLastError();
    close_socket(s);
    WSASetLastError(err);
    return invalid_socket;
  }
  return s;
}

socket_t accept_tcp(socket_t listener, address &peer) {
  std::memset(&peer, 0, sizeof peer);
  static_assert(sizeof peer.storage >= sizeof(sockaddr_storage));
  int len = static_cast<int>(sizeof(sockaddr_storage));
  const socket_t result =
      adopt(::accept(native(listener), reinterpret_cast<sockaddr *>(peer.storage), &len));
  if (result == invalid_socket) return invalid_socket;
  SetHandleInformation(reinterpret_cast<HANDLE>(native(result)), HANDLE_FLAG_INHERIT, 0);
  if (set_nonblocking(result, true) != 0) {
    const int err = WSAGetLastError();
    close_socket(result);
    WSASetLastError(err);
    return invalid_socket;
  }
  peer.length = len;
  peer.fam = address_family(peer);
  return result;
}

bool local_address(socket_t s, address &out) {
  std::memset(&out, 0, sizeof out);
  int len = static_cast<int>(sizeof(sockaddr_storage));
  if (::getsockname(native(s), reinterpret_cast<sockaddr *>(out.storage), &len) != 0) return false;
  out.length = len;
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
  return err == WSAEMFILE || err == WSAENOBUFS;
}

// ---- System trust store ------------------------------------------------------

namespace {

struct cert_store_closer {
  void operator()(void *store) const noexcept { CertCloseStore(store, 0); }
};

// Whether the root may vouch for servers: no usages set on it (any), or
// server authentication among them.
bool may_vouch_for_servers(PCCERT_CONTEXT cert) noexcept {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size)) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[size]);
  if (buf == nullptr) return false;
  auto *usage = reinterpret_cast<CERT_ENHKEY_USAGE *>(buf.get());
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) {
    return false;
  }
  if (usage->cUsageIdentifier == 0) return false;  // set, but to none
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

}  // namespace

bool system_root_certificates(void (*add)(const unsigned char *, std::size_t, void *), void *arg) {
  error_keeper keep;
  const std::unique_ptr<void, cert_store_closer> store(CertOpenSystemStoreW(0, L"ROOT"));
  if (store == nullptr) return true;  // a store, but none to read here
  // Each call frees the context before the one it returns.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store.get(), c)) {
    if ((c->dwCertEncodingType & X509_ASN_ENCODING) != 0 && may_vouch_for_servers(c)) {
      add(c->pbCertEncoded, c->cbCertEncoded, arg);
    }
  }
  return true;
}

}  // namespace quillsec::platform
