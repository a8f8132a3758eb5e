#include "client/name_lookup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

namespace quillsec {
namespace {

std::atomic<testing::resolver_fn> resolver_override{nullptr};

testing::resolver_fn current_resolver() noexcept {
  const testing::resolver_fn f = resolver_override.load(std::memory_order_acquire);
  return f != nullptr ? f : &platform::resolve;
}

// What the waiting call and the worker share. The worker holds its own
// reference, so a call that has given up and returned leaves it valid.
struct lookup_job {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  int error = 0;
  std::vector<platform::address> addresses;
};

// Workers still running, in the whole process.
std::atomic<int> running{0};

lookup_result finish(int error, std::vector<platform::address> &found,
                     std::vector<platform::address> &out) {
  if (error != 0 || found.empty()) return {lookup_status::failed, error};
  out.insert(out.end(), found.begin(), found.end());
  return {lookup_status::ok, 0};
}

}  // namespace

namespace testing {
void set_resolver(resolver_fn fn) noexcept {
  resolver_override.store(fn, std::memory_order_release);
}
int lookups_running() noexcept {
  return running.load(std::memory_order_acquire);
}
}  // namespace testing

bool numeric_host(const char *host, std::uint16_t port, platform::address &out) noexcept {
  const int saved = platform::last_error();
  const bool numeric = platform::make_address(platform::family::ipv4, host, port, out) ||
                       platform::make_address(platform::family::ipv6, host, port, out);
  platform::set_last_error(saved);
  return numeric;
}

namespace {

// Counts a worker from before it starts until it has answered.
struct worker_slot {
  bool armed = false;
  ~worker_slot() {
    if (armed) running.fetch_sub(1, std::memory_order_acq_rel);
  }
};

template <class Task>
void run_task(void *p) {
  const std::unique_ptr<Task> task(static_cast<Task *>(p));
  (*task)();
}

// Runs resolve for host and port on a new detached thread, then done with
// its answer. busy when no slot is free, failed when no thread could start.
template <class Done>
lookup_result run_worker(const char *host, std::uint16_t port, Done done) {
  const testing::resolver_fn resolve = current_resolver();
  if (running.fetch_add(1, std::memory_order_acq_rel) >= max_lookups) {
    running.fetch_sub(1, std::memory_order_acq_rel);
    return {lookup_status::busy, platform::resolve_error_again()};
  }
  worker_slot count;
  count.armed = true;
  auto work = [name = std::string(host), port, resolve, done = std::move(done)]() mutable noexcept {
    std::vector<platform::address> found;
    int r;
    try {
      r = resolve(name.c_str(), port, found);
    } catch (...) {
      r = platform::resolve_error_memory();
    }
    done(r, found);
    running.fetch_sub(1, std::memory_order_acq_rel);
  };
  auto task = std::make_unique<decltype(work)>(std::move(work));
  if (!platform::start_detached_thread(&run_task<decltype(work)>, task.get())) {
    return {lookup_status::failed, platform::resolve_error_memory()};
  }
  static_cast<void>(task.release());  // the thread owns it now
  count.armed = false;
  return {lookup_status::ok, 0};
}

}  // namespace

lookup_result start_lookup(const char *host, std::uint16_t port, lookup_done_fn done,
                           void *arg) noexcept {
  try {
    return run_worker(host, port, [done, arg](int error, std::vector<platform::address> &found) {
      done(arg, error, found);
    });
  } catch (const std::bad_alloc &) {
    return {lookup_status::failed, platform::resolve_error_memory()};
  }
}

lookup_result lookup_host(const char *host, std::uint16_t port, const call_timer &t,
                          std::vector<platform::address> &out) noexcept {
  try {
    platform::address a{};
    if (numeric_host(host, port, a)) {
      out.push_back(a);
      return {lookup_status::ok, 0};
    }
    if (t.deadline_passed()) return {lookup_status::timed_out, 0};

    // The worker holds its own reference to the job, so a call that has
    // given up and returned leaves it valid.
    auto job = std::make_shared<lookup_job>();
    const lookup_result started =
        run_worker(host, port, [job](int error, std::vector<platform::address> &found) {
          std::lock_guard lock(job->m);
          job->error = error;
          job->addresses.swap(found);
          job->done = true;
          job->done_cv.notify_all();
        });
    if (started.status != lookup_status::ok) return started;

    std::unique_lock lock(job->m);
    const auto is_done = [&] { return job->done; };
    if (t.has_deadline()) {
      if (!job->done_cv.wait_until(lock, t.deadline(), is_done)) {
        return {lookup_status::timed_out, 0};
      }
    } else if (!job->done_cv.wait_for(lock, std::chrono::milliseconds(std::max(0, t.timeout_ms())),
                                      is_done)) {
      return {lookup_status::no_answer, platform::resolve_error_again()};
    }
    return finish(job->error, job->addresses, out);
  } catch (const std::bad_alloc &) {
    return {lookup_status::failed, platform::resolve_error_memory()};
  } catch (const std::system_error &) {
    // The job's lock could not be taken.
    return {lookup_status::failed, platform::resolve_error_memory()};
  }
}

}  // namespace quillsec
