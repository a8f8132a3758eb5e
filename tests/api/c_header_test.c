/* A C program against the shared library: the header compiles as C99 and
 * the calls link and behave. */
#include <stdio.h>
#include <string.h>

#include "quillsec.h"

static int lines = 0;
static void on_line(const char *line, void *user) {
  (void)user;
  if (strstr(line, "SSL INFO") != NULL) ++lines;
}

int main(void) {
  int code = -1, ssl_error = -1, sys_error = -1;
  ssl_set_log_callback(on_line, NULL);
  ssl_init();
  SetLastDetailError(55, 1, 2);
  if (ssl_get_detail_error(&code, &ssl_error, &sys_error) != 0 || code != 55 || ssl_error != 1 ||
      sys_error != 2) {
    fprintf(stderr, "detail error did not round-trip\n");
    return 1;
  }
  ssl_free_buffer(NULL);
  ssl_uninit();
  ssl_set_log_callback(NULL, NULL);
  if (lines != 2) {
    fprintf(stderr, "expected 2 INFO lines, saw %d\n", lines);
    return 1;
  }
  puts("ok");
  return 0;
}
