// The one interface between the library and the operating system: runtime
// start-up, thread-local slots, byte order, system errors, process id, the
// log sink and every socket operation. One implementation file per system
// (posix.cc, win32.cc); no system type appears here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillsec::platform {

// Runtime start-up and shut-down, run by the first ssl_init and the last
// ssl_uninit.
void init();
void fini();

// Thread-local slots holding one pointer-sized integer per thread. A new slot
// reads 0 in every thread. create returns -1 on failure.
int tls_create();
void tls_destroy(int slot);
void tls_set(int slot, std::intptr_t value);
std::intptr_t tls_get(int slot);

// One pointer per thread for the library's kept per-thread state. A value
// set with thread_state_set is handed to that call's cleanup when its
// thread ends. thread_state_set returns false when the thread can keep
// nothing (it is ending, or no slot could be had); the caller then releases
// the state itself.
void *thread_state_get();
bool thread_state_set(void *value, void (*cleanup)(void *));
// Hands every thread's value to its cleanup now: for a library that is
// unloaded while threads that used it live on (a no-op where the system
// already keeps an unloaded library's thread cleanups safe).
void thread_state_release_all();

// 32-bit host order to network (big-endian) order and back.
constexpr std::uint32_t host_to_net32(std::uint32_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
  } else {
    return x;
  }
}
constexpr std::uint32_t net_to_host32(std::uint32_t x) {
  return host_to_net32(x);
}

// The calling thread's last system or socket error number, and a way to set
// it (so that a failure found by the library itself reads like one from the
// system).
int last_error();
void set_last_error(int err);

// Error numbers the library compares against.
bool is_would_block(int err);  // the call would block
bool is_interrupted(int err);  // the call was interrupted by a signal
int error_invalid_argument();  // "invalid argument"
int error_timed_out();         // "timed out"
// The system's text for an error number ("Connection refused"), written
// into buf (cut to fit, NUL-terminated); returns buf. The last error is
// kept.
const char *error_text(int err, char *buf, std::size_t size);

int process_id();

// Runs fn(arg) on a new thread that nobody waits for; the thread's
// resources go when fn returns. fn must not throw. false when no thread
// could be started (fn is then never called).
bool start_detached_thread(void (*fn)(void *), void *arg) noexcept;

// Default log sink: hands one finished line (line feed included) to the
// platform's debug-output channel.
void debug_output(const char *line, std::size_t len);

// Copies the value of the environment variable name, NUL-terminated, into
// buf. Returns false when it is not set or does not fit (buf is then empty).
bool read_environment(const char *name, char *buf, std::size_t size);

// ---- Sockets --------------------------------------------------------------

using socket_t = int;
inline constexpr socket_t invalid_socket = -1;

enum class family { ipv4, ipv6 };

// A peer address in the system's own form, with its family (whoever fills
// storage sets fam to match).
struct address {
  alignas(8) unsigned char storage[128];
  int length;
  family fam;
};

// A TCP stream socket, or invalid_socket (with last_error set).
socket_t create_tcp_socket(family f);
// Closes the socket; invalid_socket is ignored.
void close_socket(socket_t s);

// Options. Results are 0 or -1; callers that do not care may ignore them.
int set_buffer_sizes(socket_t s, int send_bytes, int recv_bytes);
int set_no_delay(socket_t s, bool on);
int set_linger(socket_t s, bool on, int seconds);
int set_nonblocking(socket_t s, bool on);
// Whether the socket is in non-blocking mode. Windows cannot tell: there a
// socket counts as non-blocking only when set_nonblocking made it so.
bool is_nonblocking(socket_t s);
// Send and receive time-outs of blocking calls.
int set_io_timeouts(socket_t s, int timeout_ms);
// The socket's receive time-out (SO_RCVTIMEO) in milliseconds, rounded up;
// 0 when it has none or it cannot be read.
int recv_timeout_ms(socket_t s);

// Builds the address of a numeric host (no name lookup) and port. Returns
// false, with last_error set to error_invalid_argument(), when host is not a
// numeric address of that family.
bool make_address(family f, const char *host, std::uint16_t port, address &out);

// Connects within timeout_ms (waiting for the connect to finish if the
// socket is non-blocking, or made non-blocking for the wait; 0 does not
// wait). Returns 0, or -1 with last_error set (a time-out reads as the
// system's timed-out error). An interrupted connect goes on in the
// background and is waited for like one in progress. The socket's blocking
// mode is as before the call.
int connect_with_timeout(socket_t s, const address &addr, int timeout_ms);

enum class direction { read, write };

// Waits until the socket is ready for one direction or timeout_ms passes.
// Returns > 0 when the wait ended with an event on the socket, 0 on time-out,
// < 0 on error (last_error set). ready tells whether the event marks the
// socket ready for the direction asked: readable on data, hang-up or error;
// writable on room or error. A negative timeout_ms fails at once with
// error_invalid_argument(). Interrupted waits resume with the time left.
int wait_ready(socket_t s, direction d, int timeout_ms, bool &ready);

// One send or receive. Bytes moved, 0 from recv when the peer has closed,
// -1 on error (last_error set). send never raises SIGPIPE. An interrupted
// call is not repeated here (it fails with is_interrupted): a blocking call
// has its own time-out, which a repeat would start afresh, so the caller
// repeats it with the time it has left.
int send(socket_t s, const void *data, int len);
int recv(socket_t s, void *buf, int len);
// The same without blocking, whatever the socket's mode: only what can be
// moved now is moved, else -1 with is_would_block.
int send_nowait(socket_t s, const void *data, int len);
int recv_nowait(socket_t s, void *buf, int len);
// send_nowait for a send made before any wait: send_not_tried where it would
// cost more than the wait (without a system call) and for a descriptor that
// is no socket; otherwise as send_nowait.
inline constexpr int send_not_tried = -2;
int try_send(socket_t s, const void *data, int len);

// ---- Name lookup ------------------------------------------------------------

// Looks host (a DNS name or a numeric address) up with the system resolver
// and appends the TCP addresses it gives, with port, in the resolver's order.
// Returns 0, or the resolver's own error code (a getaddrinfo result) with
// nothing appended. Blocks for as long as the resolver takes.
int resolve(const char *host, std::uint16_t port, std::vector<address> &out);
// The resolver's text for one of its error codes (gai_strerror's); the text
// stays valid on the calling thread until its next call.
const char *resolve_error_text(int err);
// The resolver's code for "out of memory".
int resolve_error_memory();
// The resolver's code for "try again later" (no answer in time, or no
// room for another lookup).
int resolve_error_again();

// The family of an address, and its numeric text without the port ("::1",
// "127.0.0.1") in buf; false when buf is too small or the address unknown.
family address_family(const address &a);
bool address_text(const address &a, char *buf, std::size_t size);

// ---- Readiness ---------------------------------------------------------------
//
// For a loop that drives many non-blocking sockets on one thread: a poller
// over them, a wake-up that any thread may send it, a wait handle that other
// programs' loops can wait on, non-blocking connects, and the descriptor
// limit. Only the thread that owns a poller adds, changes, removes and waits;
// other threads hand that thread work through their own queue and wake().

// Creates a TCP stream socket as create_tcp_socket does, already in
// non-blocking mode (one system call where the system allows it).
socket_t create_nonblocking_tcp_socket(family f);

// Starts connecting a non-blocking socket to addr. Returns 0 when it is
// connected at once, 1 while the connect goes on (the socket becomes
// writable, or reports an error, when it ends: then ask connect_result),
// -1 when it failed at once (last_error set).
int connect_start(socket_t s, const address &addr);
// How a connect in progress ended, once its socket was reported ready:
// 0 connected; -1 failed, with last_error the connect's own error.
int connect_result(socket_t s);

// Readiness bits: what a socket is watched for, and what it is found ready
// for. error is reported whether asked for or not: a hang-up, a reset or a
// failed connect (the next call on the socket tells which).
inline constexpr unsigned ready_read = 1u;
inline constexpr unsigned ready_write = 2u;
inline constexpr unsigned ready_error = 4u;

struct ready_event {
  std::uint64_t token;  // as given to add or change
  unsigned events;      // ready_* bits
};

// Watches sockets for readiness, level-triggered: a socket stays reported
// while it is ready for what it is watched for. epoll on Linux, WSAPoll on
// Windows.
class poller {
 public:
  // valid() tells whether the system gave the poller what it needs
  // (last_error says why not).
  poller() noexcept;
  ~poller();
  poller(const poller &) = delete;
  poller &operator=(const poller &) = delete;
  bool valid() const noexcept { return state_ != nullptr; }

  // Starts watching s for interest (ready_read, ready_write, both or none),
  // reported with token; change replaces both. 0, or -1 with last_error set
  // (a socket added twice, one never added, no memory).
  int add(socket_t s, unsigned interest, std::uint64_t token) noexcept;
  int change(socket_t s, unsigned interest, std::uint64_t token) noexcept;
  // Stops watching s (the socket stays open). 0, or -1 with last_error set.
  int remove(socket_t s) noexcept;
  // Stops watching s and closes it, in one system call where the system
  // allows it.
  void close(socket_t s) noexcept;
  // Stops watching s, which its owner closes next: without a system call
  // where closing a socket takes it out of the poller anyway.
  void forget(socket_t s) noexcept;

  // Waits up to timeout_ms (negative: no limit) until a watched socket is
  // ready or wake() is called, and fills up to max events (each socket at
  // most once). Returns how many, 0 when the time ran out, a wake-up ended
  // the wait or a signal interrupted it, -1 on an error (last_error set).
  // A wake-up sent while nobody waits ends the next wait at once.
  int wait(ready_event *out, int max, int timeout_ms) noexcept;

  // From any thread: ends the owner's wait, or its next one. Wake-ups sent
  // before the owner waits again count as one.
  void wake() noexcept;

  // Sockets watched now.
  std::size_t size() const noexcept;

 private:
  struct state;
  state *state_ = nullptr;
};

// Something other loops can wait on (an eventfd on Linux, a manual-reset
// event on Windows): readable, or signalled, between set() and clear().
// Either may be called any number of times, from any thread.
class wait_handle {
 public:
  // valid() tells whether the system gave one (last_error says why not).
  wait_handle() noexcept;
  ~wait_handle();
  wait_handle(const wait_handle &) = delete;
  wait_handle &operator=(const wait_handle &) = delete;
  bool valid() const noexcept;

  void set() noexcept;
  void clear() noexcept;
  // The descriptor (Linux) or HANDLE (Windows) to wait on; the object keeps
  // it and closes it when it is destroyed.
  std::intptr_t native() const noexcept { return handle_; }

 private:
  std::intptr_t handle_;
};

// The most descriptors the process may have open (the soft limit), and how
// many it has open now; -1 where the system sets no such limit (Windows
// bounds sockets by memory only) or cannot tell.
long long descriptor_limit() noexcept;
long long open_descriptors() noexcept;

// ---- Listening sockets (the server) -----------------------------------------

// A listening TCP socket bound to addr (port 0: a free port the system
// picks), non-blocking, not inherited by child processes, with room for
// backlog connections waiting to be accepted. An IPv6 listener takes IPv6
// connections only. A port whose earlier connections are still closing
// (TIME_WAIT) can be taken again at once, but never one another socket
// listens on. Returns the socket, or invalid_socket with last_error set.
socket_t listen_tcp(const address &addr, int backlog);

// Accepts one waiting connection: a non-blocking socket, not inherited by
// child processes, and the peer's address in peer. Returns invalid_socket
// with last_error set when none can be taken: is_would_block when none is
// waiting, is_out_of_descriptors when the process or system has no
// descriptor left; any other error is one connection that failed before it
// could be taken (the next may succeed).
socket_t accept_tcp(socket_t listener, address &peer);

// The address a socket is bound to, with its port. False when it cannot
// be read (last_error set).
bool local_address(socket_t s, address &out);
// The port of an address.
std::uint16_t address_port(const address &a);

// The error says the process or the system has no descriptor left.
bool is_out_of_descriptors(int err);

// ---- System trust store ------------------------------------------------------

// Hands each certificate of the system's own store of trusted roots that
// may vouch for servers (Windows: the ROOT store, as the user sees it) to
// add, DER-encoded, and returns true. False where the system keeps no such
// store apart from OpenSSL's default files and folders (POSIX systems).
bool system_root_certificates(void (*add)(const unsigned char *der, std::size_t len, void *arg),
                              void *arg);

}  // namespace quillsec::platform
