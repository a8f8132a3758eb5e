/* request: one request to a device with ssl_tcp_send_msg, plain and then with
 * an AES body when QUILLSEC_KEY holds a key. Try it against the tool:
 *
 *   quillsec serve --port 4000 &
 *   QUILLSEC_KEY=0123456789abcdef ./request 127.0.0.1 4000 "status?"
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quillsec.h>

static int send_one(const char *host, unsigned int port, const char *text, const char *key,
                    int mode) {
  unsigned char reply[4096];
  ssl_msg req, rsp;
  int rc, code = 0, ssl_error = 0, sys_error = 0;

  req.cmd = 1;
  req.buf = (unsigned char *)text;
  req.len = (int)strlen(text);
  req.tranlen = 0;
  rsp.cmd = 0;
  rsp.buf = reply;
  rsp.len = (int)sizeof reply; /* capacity in, reply length out */
  rsp.tranlen = 0;

  /* Plain TCP (use_tls 0), 5 second time-out. */
  rc = ssl_tcp_send_msg(host, port, &req, &rsp, key, 0, mode, 5000);
  if (rc != 0) {
    ssl_get_detail_error(&code, &ssl_error, &sys_error);
    fprintf(stderr, "mode %d: ssl_tcp_send_msg failed: %d (detail %d/%d/%d)\n", mode, rc, code,
            ssl_error, sys_error);
    return 1;
  }
  printf("mode %d: reply of %d bytes, tranlen %d: %.*s\n", mode, rsp.len, rsp.tranlen, rsp.len,
         (const char *)reply);
  return 0;
}

int main(int argc, char **argv) {
  const char *key = getenv("QUILLSEC_KEY");
  int failed;

  if (argc != 4) {
    fprintf(stderr, "usage: %s HOST PORT TEXT\n", argv[0]);
    return 2;
  }
  ssl_init();
  failed = send_one(argv[1], (unsigned int)strtoul(argv[2], NULL, 10), argv[3], NULL, 0);
  if (!failed && key != NULL && key[0] != '\0') {
    failed = send_one(argv[1], (unsigned int)strtoul(argv[2], NULL, 10), argv[3], key, 1);
  }
  ssl_uninit();
  return failed;
}
