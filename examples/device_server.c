/* device_server: a device simulator on the library's frame server. "status?"
 * is answered at once; any other request is answered 100 ms later from a
 * worker thread (the device's think time), without an I/O thread waiting for
 * it. Run without arguments it serves on a free port, sends itself both
 * kinds of request with ssl_tcp_send_msg and stops; with a port it serves
 * until killed:
 *
 *   ./device_server 4000 &
 *   quillsec send --body 'measure' 127.0.0.1 4000
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <quillsec.h>

/* Requests waiting for their answer, handed from the handler to the worker. */
#define MAX_WAITING 64
static struct {
  pthread_mutex_t lock;
  pthread_cond_t more;
  unsigned long long tokens[MAX_WAITING];
  int count;
  int stop;
} waiting = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {0}, 0, 0};

static hssl_server server;

/* Runs on a server thread for each well-formed request. */
static int handler(const ssl_server_request *rq, ssl_msg *reply, void *user) {
  static const char status[] = "ready";
  int deferred = 0;
  (void)user;
  if (rq->len == 7 && memcmp(rq->body, "status?", 7) == 0) {
    memcpy(reply->buf, status, sizeof status - 1); /* reply->buf holds 0x100000 bytes */
    reply->len = (int)sizeof status - 1;
    reply->cmd = rq->cmd;
    reply->tranlen = 0;
    return 0; /* answered now */
  }
  pthread_mutex_lock(&waiting.lock);
  if (waiting.count < MAX_WAITING) {
    waiting.tokens[waiting.count++] = rq->token;
    pthread_cond_signal(&waiting.more);
    deferred = 1;
  }
  pthread_mutex_unlock(&waiting.lock);
  return deferred ? 1 : -1; /* later through ssl_server_reply, or hang up when too busy */
}

/* The device: answers each waiting request after its think time. */
static void *worker(void *arg) {
  static unsigned char measurement[] = "21.5 C";
  const struct timespec think = {0, 100 * 1000 * 1000};
  (void)arg;
  for (;;) {
    unsigned long long token;
    ssl_msg reply;
    pthread_mutex_lock(&waiting.lock);
    while (waiting.count == 0 && !waiting.stop) pthread_cond_wait(&waiting.more, &waiting.lock);
    if (waiting.count == 0) {
      pthread_mutex_unlock(&waiting.lock);
      return NULL;
    }
    token = waiting.tokens[0];
    memmove(waiting.tokens, waiting.tokens + 1, (size_t)--waiting.count * sizeof token);
    pthread_mutex_unlock(&waiting.lock);

    nanosleep(&think, NULL);
    reply.cmd = 2;
    reply.buf = measurement;
    reply.len = (int)sizeof measurement - 1;
    reply.tranlen = 0;
    /* The body is copied; -1 when the client has gone meanwhile. */
    if (ssl_server_reply(server, token, &reply) != 0) fprintf(stderr, "client gone\n");
  }
}

static int ask(unsigned int port, const char *text) {
  unsigned char out[256];
  ssl_msg req, rsp;
  req.cmd = 1;
  req.buf = (unsigned char *)text;
  req.len = (int)strlen(text);
  req.tranlen = 0;
  rsp.cmd = 0;
  rsp.buf = out;
  rsp.len = (int)sizeof out;
  rsp.tranlen = 0;
  if (ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, NULL, 0, 0, 5000) != 0) {
    fprintf(stderr, "%s: %s\n", text, ssl_last_error_text());
    return 1;
  }
  printf("%s -> %.*s\n", text, rsp.len, (const char *)out);
  return 0;
}

int main(int argc, char **argv) {
  pthread_t device;
  unsigned int port = argc > 1 ? (unsigned int)strtoul(argv[1], NULL, 10) : 0;
  int failed = 0;

  ssl_init();
  server = ssl_server_new();
  if (server == NULL || ssl_server_set_handler(server, handler, NULL) != 0 ||
      ssl_server_set_limits(server, 1000, 5000, 30000) != 0 ||
      ssl_server_listen(server, "127.0.0.1", port, 1) != 0) {
    fprintf(stderr, "cannot start the server: %s\n", ssl_last_error_text());
    return 1;
  }
  pthread_create(&device, NULL, worker, NULL);
  printf("listening on 127.0.0.1:%u\n", ssl_server_port(server));
  fflush(stdout);
  if (argc > 1) {
    for (;;) pause();
  }
  failed |= ask(ssl_server_port(server), "status?");
  failed |= ask(ssl_server_port(server), "measure");

  ssl_server_stop(server, 1000); /* requests in flight get a second */
  pthread_mutex_lock(&waiting.lock);
  waiting.stop = 1;
  pthread_cond_signal(&waiting.more);
  pthread_mutex_unlock(&waiting.lock);
  pthread_join(device, NULL);
  ssl_server_free(server);
  ssl_uninit();
  return failed;
}
