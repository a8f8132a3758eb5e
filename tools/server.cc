/*
 * Wraps the library's frame server: the library calls on_request for each request, and answer()
 * either fills the reply at once or queues it for the single delay thread, which sends it later by
 * its token. Stopping goes through a pipe: the signal handler, stop() and the reply limit each
 * write a byte, and run() sleeps until one arrives, then stops the library with a grace period.
 * The delay queue, the jitter generator and the done flag share delay_mutex_, while report_mutex_
 * keeps output lines whole. The destructor ends the delay thread before it frees the library
 * server that thread uses.
 */
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace quillsec::tool {

namespace {

// Write end of the wake pipe of the server that signals stop; the handler
// only writes one byte to it, which is async-signal-safe.
std::atomic<int> signal_wake_fd{-1};

extern "C" void on_stop_signal(int) {
  // write() may change errno, and the interrupted code may be just about to read it, so the old
  // value is put back on leaving.
  const int saved = errno;
  const int fd = signal_wake_fd.load();
  if (fd >= 0) {
    const char c = 's';
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &c, 1);
  }
  errno = saved;
}

std::string last_reason() {
  const char *why = ssl_last_error_text();
  return why != nullptr && *why != '\0' ? why : "see the library's lines (-v)";
}

// Requests in flight get this long to finish when the server stops.
constexpr int stop_grace_ms = 2000;

}  // namespace

server::server(server_config config, aes_key key)
    : config_(std::move(config)), key_(std::move(key)) {
  // Only forced AES needs the key up front. With "same" an empty key is accepted here.
  if (config_.reply == reply_encoding::aes && key_.empty()) {
    fail(exit_usage, "AES replies need a key: --key-file FILE, --key-env NAME or $QUILLSEC_KEY");
  }
  // A fixed body is measured once at start. Under "same" it is measured as plain, because the
  // encoding is not known until a request comes; answer() checks the encoded length again for each
  // reply.
  if (config_.fixed_body)
    check_body_size(static_cast<std::int64_t>(config_.fixed_body->size()),
                    config_.reply == reply_encoding::aes ? 1 : 0);
  // A colon marks the address as IPv6 and leaves its validation to the listen call. Otherwise only
  // digits and dots may occur, so "localhost" is refused here instead of being looked up.
  if (config_.address.find(':') == std::string::npos) {
    if (config_.address.find_first_not_of("0123456789.") != std::string::npos) {
      fail(exit_usage,
           "listen address '" + config_.address + "' is not a numeric IPv4 or IPv6 address");
    }
  }

  int pipe_fds[2];
  // Non-blocking, so that a signal handler or stop() can't hang on a full pipe: if it is full, a
  // wake-up is already waiting and the lost byte doesn't matter.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail(exit_software, std::string("pipe: ") + std::strerror(errno));
  }
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];

  server_.reset(ssl_server_new());
  hssl_server s = server_.get();
  if (s == nullptr) fail(exit_software, "cannot create the server: out of memory");
  const int mode = config_.reply == reply_encoding::aes     ? 1
                   : config_.reply == reply_encoding::plain ? 0
                                                            : -1;
  // The chain ends at the first call that fails, so last_reason() speaks of that one. The same
  // time-out is passed twice, once for a whole frame and once for the idle time between frames.
  if (ssl_server_set_handler(s, &server::on_request, this) != 0 ||
      ssl_server_set_key(s, key_.c_str()) != 0 || ssl_server_set_reply_mode(s, mode) != 0 ||
      ssl_server_set_limits(s, config_.max_connections, config_.timeout_ms, config_.timeout_ms) !=
          0) {
    fail(exit_software, "cannot configure the server: " + last_reason());
  }
  if (config_.tls) {
    if (ssl_server_set_tls(s, config_.cert_file.c_str(), config_.privkey_file.c_str(), nullptr) !=
        0) {
      fail(exit_data, "cannot use the certificate " + config_.cert_file + " with the key " +
                          config_.privkey_file + ": " + last_reason());
    }
    if (!config_.client_ca.empty() && ssl_server_set_client_ca(s, config_.client_ca.c_str(), 1)) {
      fail(exit_data,
           "cannot read the client CA certificates in " + config_.client_ca + ": " + last_reason());
    }
  }
  if (ssl_server_listen(s, config_.address.c_str(), config_.port, config_.threads) != 0) {
    const std::string why = last_reason();
    const bool v6 = config_.address.find(':') != std::string::npos;
    const std::string where =
        (v6 ? "[" + config_.address + "]" : config_.address) + ":" + std::to_string(config_.port);
    fail(exit_failed, "cannot listen on " + where + ": " + why);
  }
  // Asked of the library because config_.port may be 0, in which case the system has picked the
  // number.
  port_ = static_cast<unsigned short>(ssl_server_port(s));
  // Connection events of the server reach standard error through here.
  ssl_set_log_callback(&server::on_line, this);
  // Must use the same condition as answer(): a reply queued without this thread would never go
  // out. One queued before the thread starts isn't lost, since run_delays() looks at the queue
  // before it waits.
  if (config_.delay_ms > 0 || config_.delay_jitter_ms > 0) {
    delay_thread_ = std::thread([this] { run_delays(); });
  }
}

server::~server() {
  // The delay thread may be answering: it ends before the server goes.
  ssl_server_stop(server_.get(), 0);
  {
    std::lock_guard lock(delay_mutex_);
    // Set under the mutex so the delay thread can't check the flag, miss this change and then
    // sleep through the notification. Replies still queued at this point are dropped.
    delays_done_ = true;
  }
  delay_cv_.notify_all();
  if (delay_thread_.joinable()) delay_thread_.join();
  server_.reset();
  show_library_log(verbose_mode());
  int expected = wake_write_;
  // Clears the handler's descriptor only if it is still this server's, so a later server that took
  // over the signals keeps them. It has to come before the closes, or a signal could write into an
  // unrelated file that reused the number.
  signal_wake_fd.compare_exchange_strong(expected, -1);
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

std::string server::endpoint() const {
  if (config_.address.find(':') != std::string::npos) {
    return "[" + config_.address + "]:" + std::to_string(port_);
  }
  return config_.address + ":" + std::to_string(port_);
}

void server::stop() {
  // The byte stays in the pipe, so a stop() that comes before run() is not lost: run() then
  // returns from its poll at once.
  if (wake_write_ < 0) return;
  const char c = 's';
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &c, 1);
}

void server::stop_on_signals() {
  // Stored before the handlers are installed, so the first signal already finds a descriptor to
  // write to.
  signal_wake_fd.store(wake_write_);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

ssl_server_stats server::stats() const {
  ssl_server_stats st{};
  ssl_server_get_stats(server_.get(), &st);
  return st;
}

void server::run() {
  for (;;) {
    pollfd p{wake_read_, POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    // poll() is not restarted after a signal even with SA_RESTART, so an interruption just polls
    // again; the byte written by the handler then ends the wait. That byte is never read, so a
    // second run() would stop immediately.
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  ssl_server_stop(server_.get(), stop_grace_ms);
}

void server::report(const std::string &line) {
  // Connection events from on_line() pass through here too, so quiet silences them as well as the
  // exchange lines.
  if (config_.quiet) return;
  std::lock_guard lock(report_mutex_);
  std::fprintf(stderr, "quillsec serve: %s\n", line.c_str());
}

void server::on_line(const char *line, void *self) {
  auto *s = static_cast<server *>(self);
  // "[pid] SSL LEVEL\t<function>\t<line>,message\n": the server's own
  // lines say what happened to a connection, in words; the rest are shown
  // with -v only.
  const char *func = std::strstr(line, "\t<");
  const char *text = func != nullptr ? std::strchr(func + 2, ',') : nullptr;
  // The closing ">" is part of the 11 characters compared, so a longer function name that merely
  // starts with ssl_server doesn't match. The message begins after the first comma, and later
  // commas stay in it: "\t<ssl_server>\t<88>,closed, too slow\n" is reported as "closed, too
  // slow".
  if (text != nullptr && std::strncmp(func + 2, "ssl_server>", 11) == 0) {
    std::string message(text + 1);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    s->report(message);
  } else if (verbose_mode()) {
    std::lock_guard lock(s->report_mutex_);
    std::fputs(line, stderr);
  }
}

int server::on_request(const ssl_server_request *rq, ssl_msg *reply, void *self) {
  // Exceptions must not travel through the library that makes this call, so they become a return
  // code. 0 means the reply is filled in, 1 that it follows later by token, and -1 that the
  // connection closes.
  try {
    return static_cast<server *>(self)->answer(*rq, *reply);
  } catch (const std::exception &) {
    return -1;  // out of memory for one reply: that connection closes
  }
}

int server::answer(const ssl_server_request &rq, ssl_msg &reply) {
  const unsigned char *body = config_.fixed_body ? config_.fixed_body->data() : rq.body;
  const int len = config_.fixed_body ? static_cast<int>(config_.fixed_body->size()) : rq.len;
  // "same" mirrors the request: an encrypted request gets an AES reply and a plain one a plain
  // reply. A forced mode ignores how the request came.
  const bool aes = config_.reply == reply_encoding::aes ||
                   (config_.reply == reply_encoding::same && rq.encrypted != 0);
  // The limit applies to the encoded body, not to len, so a body that fits as plain can still be
  // too long once encrypted.
  if (encoded_length(len, aes ? 1 : 0) > max_frame_body) {
    report(std::string(rq.peer_address) + ":" + std::to_string(rq.peer_port) +
           ": the reply would exceed " + std::to_string(max_frame_body) + " body bytes; closing");
    return -1;
  }
  reply.cmd = config_.reply_cmd.value_or(rq.cmd);
  reply.tranlen = config_.reply_tranlen;
  const bool v6 = std::strchr(rq.peer_address, ':') != nullptr;
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about
  // "literal" + std::string.
  std::string peer;
  if (v6) peer.append("[");
  peer.append(rq.peer_address);
  if (v6) peer.append("]");
  peer.append(":").append(std::to_string(rq.peer_port));
  std::string line = peer + ": cmd " + std::to_string(rq.cmd) + ", " + std::to_string(rq.len) +
                     " bytes " + (rq.encrypted != 0 ? "aes" : "plain") + " -> " +
                     std::to_string(len) + " bytes " + (aes ? "aes" : "plain") +
                     (config_.tls ? " over TLS" : "");
  if (*rq.peer_subject != '\0') line += std::string(" from ") + rq.peer_subject;
  if (config_.delay_ms <= 0 && config_.delay_jitter_ms <= 0) {
    std::memcpy(reply.buf, body, static_cast<std::size_t>(len));
    reply.len = len;
    report(line);
    // Counted just before the library gets the reply back to send. If this is the last one
    // allowed, the grace period in run() gives it time to go out.
    counted_reply();
    return 0;
  }
  // Later, from the delay thread: nothing waits here meanwhile.
  auto copy = std::make_shared<bytes>(body, body + len);
  {
    // Handlers may run on several I/O threads, and the lock guards the random generator as well as
    // the queue. Both ends of the jitter range are included: a delay of 100 with a jitter of 50
    // gives 100 to 150 ms.
    std::lock_guard lock(delay_mutex_);
    int ms = config_.delay_ms;
    if (config_.delay_jitter_ms > 0) {
      ms += std::uniform_int_distribution<int>(0, config_.delay_jitter_ms)(jitter_);
    }
    line += " after " + std::to_string(ms) + " ms";
    // The message points into the copied body, and the shared pointer stored beside it keeps those
    // bytes alive until the reply has been sent, long after the request's own buffer is out of
    // reach.
    delays_.push({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), rq.token,
                  ssl_msg{reply.cmd, copy->data(), len, reply.tranlen}, copy});
  }
  delay_cv_.notify_one();
  report(line);
  return 1;
}

void server::run_delays() {
  std::unique_lock lock(delay_mutex_);
  while (!delays_done_) {
    if (delays_.empty()) {
      delay_cv_.wait(lock);
      continue;
    }
    const auto due = delays_.top().due;
    if (std::chrono::steady_clock::now() < due) {
      // Waits for the earliest reply but wakes when another is queued, then looks at the top
      // again. If one is due at 50 ms and a new one at 30 ms arrives, the wait is cut to 30.
      delay_cv_.wait_until(lock, due);
      continue;
    }
    delayed d = delays_.top();
    delays_.pop();
    // Released while sending, so that I/O threads can go on queueing replies. The entry was copied
    // and popped first, so nothing here refers to the queue any more.
    lock.unlock();
    // A connection that went meanwhile simply has its token refused.
    if (ssl_server_reply(server_.get(), d.token, &d.msg) == 0) counted_reply();
    lock.lock();
  }
}

void server::counted_reply() {
  // fetch_add gives each caller its own number, so exactly one thread sees the limit and calls
  // stop(). With a limit of 3, the caller that gets 3 stops the server, and replies counted after
  // it don't do so again.
  const std::int64_t done = answered_.fetch_add(1) + 1;
  if (config_.max_requests > 0 && done == config_.max_requests) stop();
}

}  // namespace quillsec::tool
