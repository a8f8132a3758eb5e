/* Uses the installed header and library: the log callback sees the start-up
 * and shut-down lines, a detail error round-trips, and the installed
 * header's version is the installed library's. */
#include <stdio.h>
#include <string.h>

#include <quillsec.h>

static int info_lines = 0;

static void on_line(const char *line, void *user) {
  (void)user;
  if (strstr(line, "SSL INFO") != NULL) ++info_lines;
}

int main(void) {
  int code = 0, ssl_error = 0, sys_error = 0;
  ssl_set_log_callback(on_line, NULL);
  ssl_init();
  SetLastDetailError(42, 7, 3);
  if (ssl_get_detail_error(&code, &ssl_error, &sys_error) != 0 || code != 42 || ssl_error != 7 ||
      sys_error != 3) {
    fprintf(stderr, "consumer: detail error did not round-trip\n");
    return 1;
  }
  ssl_uninit();
  ssl_set_log_callback(NULL, NULL);
  if (info_lines != 2) {
    fprintf(stderr, "consumer: expected 2 INFO lines, saw %d\n", info_lines);
    return 1;
  }
  if (strcmp(ssl_version(), QUILLSEC_VERSION_STRING) != 0) {
    fprintf(stderr, "consumer: header %s, library %s\n", QUILLSEC_VERSION_STRING, ssl_version());
    return 1;
  }
  puts("consumer ok");
  return 0;
}
