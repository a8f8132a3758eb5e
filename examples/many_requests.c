/* many_requests: COUNT requests to one device at once through a request
 * engine: all submitted in one go, on one I/O thread, their results taken
 * with ssl_engine_poll; or, as the fourth argument says, through a callback
 * on the engine's thread ("callback") or in the program's own poll() loop
 * on the engine's wait handle ("wait-handle"). Try it against the tool as a
 * device that answers each request 500 ms later:
 *
 *   quillsec serve --port 4000 --delay-ms 500 &
 *   ./many_requests 127.0.0.1 4000 10000
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <quillsec.h>

#define BATCH 256

struct tally {
  int ok, failed;
  long long slowest_us;
};

/* One result: counted, its body released. */
static void count(struct tally *t, const ssl_engine_result *r) {
  if (r->result == 0) {
    t->ok++;
  } else if (++t->failed <= 3) {
    fprintf(stderr, "request %llu: %s (detail %d/%d/%d)\n", r->id, ssl_send_result_text(r->result),
            r->detail_code, r->ssl_error, r->sys_error);
  }
  if (r->elapsed_us > t->slowest_us) t->slowest_us = r->elapsed_us;
  ssl_free_buffer(r->body); /* the reply (r->len bytes), null on failure */
}

/* Results on this thread: each poll waits for the first and takes up to
 * BATCH. */
static void take_by_poll(hssl_engine e, int n, struct tally *t) {
  ssl_engine_result out[BATCH];
  int taken = 0, i, got;
  while (taken < n) {
    got = ssl_engine_poll(e, out, BATCH, -1);
    for (i = 0; i < got; i++) count(t, &out[i]);
    taken += got;
  }
}

/* Results in the program's own event loop: the wait handle is readable
 * while results wait, beside whatever else the loop watches. */
static void take_by_wait_handle(hssl_engine e, int n, struct tally *t) {
  ssl_engine_result out[BATCH];
  struct pollfd p;
  int taken = 0, i, got;
  p.fd = (int)ssl_engine_wait_handle(e);
  p.events = POLLIN;
  while (taken < n) {
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    got = ssl_engine_poll(e, out, BATCH, 0); /* never waits here */
    for (i = 0; i < got; i++) count(t, &out[i]);
    taken += got;
  }
}

/* Results through a callback, on the engine's thread. */
static struct {
  pthread_mutex_t lock;
  pthread_cond_t done;
  struct tally t;
  int left;
} shared = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {0, 0, 0}, 0};

static void on_result(const ssl_engine_result *r, void *user) {
  (void)user;
  pthread_mutex_lock(&shared.lock);
  count(&shared.t, r);
  if (--shared.left == 0) pthread_cond_signal(&shared.done);
  pthread_mutex_unlock(&shared.lock);
}

/* A socket per request in flight: the soft descriptor limit up to the hard
 * one, before the engine counts what it may use. */
static void raise_descriptor_limit(void) {
  struct rlimit l;
  if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

int main(int argc, char **argv) {
  static unsigned char status[] = "status?";
  const char *how = argc > 4 ? argv[4] : "poll";
  struct tally t = {0, 0, 0};
  ssl_msg req = {1, status, 7, 0};
  ssl_engine_request r;
  hssl_client c;
  hssl_engine e;
  int n, i, submitted = 0;

  if (argc < 4 || (n = atoi(argv[3])) <= 0) {
    fprintf(stderr, "usage: %s HOST PORT COUNT [poll|callback|wait-handle]\n", argv[0]);
    return 2;
  }
  raise_descriptor_limit();
  ssl_init();
  c = ssl_client_new();     /* the settings of every request: TLS, trust, deadline */
  e = ssl_engine_new(c, 1); /* one I/O thread */
  if (e == NULL) {
    fprintf(stderr, "%s\n", ssl_last_error_text());
    return 1;
  }
  if (strcmp(how, "callback") == 0) {
    shared.left = n;
    ssl_engine_set_callback(e, on_result, NULL); /* before the first submit */
  }

  memset(&r, 0, sizeof r);
  r.host = argv[1];
  r.port = (unsigned int)strtoul(argv[2], NULL, 10);
  r.req = &req;          /* copied by submit */
  r.timeout_ms = 5000;   /* each wait */
  r.deadline_ms = 30000; /* the whole request, its time in the queue included */
  for (i = 0; i < n; i++) {
    if (ssl_engine_submit(e, &r, NULL) != 0) { /* a full queue, a bad argument */
      fprintf(stderr, "%s\n", ssl_last_error_text());
      break;
    }
    submitted++;
  }

  if (strcmp(how, "callback") == 0) {
    pthread_mutex_lock(&shared.lock);
    shared.left -= n - submitted;
    while (shared.left > 0) pthread_cond_wait(&shared.done, &shared.lock);
    t = shared.t;
    pthread_mutex_unlock(&shared.lock);
  } else if (strcmp(how, "wait-handle") == 0) {
    take_by_wait_handle(e, submitted, &t);
  } else {
    take_by_poll(e, submitted, &t);
  }
  printf("%d requests: %d ok, %d failed, the slowest in %lld ms\n", n, t.ok, t.failed,
         t.slowest_us / 1000);

  ssl_engine_free(e); /* before its handle */
  ssl_client_free(c);
  ssl_uninit();
  return t.ok == n ? 0 : 1;
}
