/* A program for the log sink tests: sets QUILLSEC_LOG as told, then makes
 * the library log ERROR and INFO lines through the public interface, changes
 * QUILLSEC_LOG and logs again (the library reads it only once).
 *
 *   log_child VALUE            VALUE "-" leaves QUILLSEC_LOG unset
 *   log_child VALUE callback   the same lines through a callback that copies
 *                              them to standard error
 *
 * Writes nothing to standard output itself; exits 0. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillsec.h"

static void set_log(const char *value) {
#if defined(_WIN32)
  _putenv_s("QUILLSEC_LOG", value);
#else
  setenv("QUILLSEC_LOG", value, 1);
#endif
}

static void to_stderr(const char *line, void *user) {
  (void)user;
  fputs(line, stderr);
  fflush(stderr);
}

int main(int argc, char **argv) {
  int code = 0, ssl_error = 0, sys_error = 0;
  const char *value = argc > 1 ? argv[1] : "-";
  if (strcmp(value, "-") != 0) set_log(value);
  if (argc > 2 && strcmp(argv[2], "callback") == 0) ssl_set_log_callback(to_stderr, NULL);

  ssl_get_detail_error(&code, &ssl_error, &sys_error); /* ERROR "dll not init" */
  ssl_init();                                          /* INFO */
  ssl_uninit();                                        /* INFO */
  /* Too late: the setting was read with the first line. */
  set_log(strcmp(value, "off") == 0 ? "all" : "off");
  ssl_get_detail_error(&code, &ssl_error, &sys_error); /* ERROR */
  ssl_uninit();                                        /* INFO */
  ssl_set_log_callback(NULL, NULL);
  return 0;
}
