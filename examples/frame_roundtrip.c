/* frame_roundtrip: builds a frame in memory and reads it back, once with the
 * ssl_msg pair (AES body) and once with the plain-argument pair.
 *
 *   cc frame_roundtrip.c $(pkg-config --cflags --libs quillsec)
 */
#include <stdio.h>
#include <string.h>

#include <quillsec.h>

int main(void) {
  /* Keys are NUL-terminated strings; AES-128 uses their first 16 bytes. */
  const char *key = "an example key!!";
  unsigned char body[] = "temperature=21.5;unit=C";
  const int body_len = (int)strlen((const char *)body);
  unsigned char frame[256];
  int frame_len = (int)sizeof frame; /* capacity in, frame length out */
  unsigned char decoded[256];
  ssl_msg req, rsp;
  int rc;

  ssl_init();

  /* 1. ssl_generate_packet / ssl_parse_packet, mode 1 (AES-128-CBC). */
  req.cmd = 42;
  req.buf = body;
  req.len = body_len;
  req.tranlen = 0;
  rc = ssl_generate_packet(frame, &frame_len, key, 1, &req);
  if (rc != 0) {
    fprintf(stderr, "ssl_generate_packet: %d\n", rc);
    return 1;
  }
  printf("frame of %d bytes: 32-byte header, %d-byte encrypted body, 32-byte trailer\n", frame_len,
         frame_len - 64);

  rsp.cmd = 0;
  rsp.buf = decoded;
  rsp.len = (int)sizeof decoded; /* capacity in, body length out */
  rsp.tranlen = 0;
  rc = ssl_parse_packet(frame, frame_len, key, 0, &rsp);
  if (rc != 0 || rsp.cmd != 42 || rsp.len != body_len || memcmp(decoded, body, body_len) != 0) {
    fprintf(stderr, "ssl_parse_packet: %d\n", rc);
    return 1;
  }
  printf("parsed: cmd %u, %d bytes: %.*s\n", rsp.cmd, rsp.len, rsp.len, (const char *)decoded);

  /* 2. ssl_assemble_msg / ssl_disassemble_msg, mode 0 (plain). The caller
   * sizes the buffers: body + 64 for the frame, frame - 64 for the body. */
  rc = ssl_assemble_msg(7, NULL, body, body_len, 0, frame, &frame_len, 0);
  if (rc != 0) {
    fprintf(stderr, "ssl_assemble_msg: %d\n", rc);
    return 1;
  }
  {
    int out_len = 0;
    rc = ssl_disassemble_msg(NULL, frame, frame_len, decoded, &out_len);
    if (rc != 0 || out_len != body_len || memcmp(decoded, body, body_len) != 0) {
      fprintf(stderr, "ssl_disassemble_msg: %d\n", rc);
      return 1;
    }
    printf("plain frame of %d bytes round-tripped %d body bytes\n", frame_len, out_len);
  }

  ssl_uninit();
  return 0;
}
