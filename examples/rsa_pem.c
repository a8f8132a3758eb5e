/* rsa_pem: RSA with PEM key files. Data of any length goes through the
 * public key and back through the private key, and the other way round.
 *
 *   openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem
 *   openssl pkey -in key.pem -pubout -out pub.pem
 *   ./rsa_pem key.pem pub.pem
 */
#include <stdio.h>
#include <string.h>

#include <quillsec.h>

/* Encrypts with one context, decrypts with the other, compares. */
static int round_trip(ssl_rsa_ctx *enc, ssl_rsa_ctx *dec, const unsigned char *msg, int len,
                      const char *what) {
  unsigned char *cipher = NULL, *plain = NULL;
  int cipher_len = 0, plain_len = 0, ok;

  if (ssl_rsa_encrypt(enc, msg, len, &cipher, &cipher_len) != 0) {
    fprintf(stderr, "%s: ssl_rsa_encrypt failed\n", what);
    return 1;
  }
  if (ssl_rsa_decrypt(dec, cipher, cipher_len, &plain, &plain_len) != 0) {
    fprintf(stderr, "%s: ssl_rsa_decrypt failed\n", what);
    ssl_free_buffer(cipher);
    return 1;
  }
  ok = plain_len == len && memcmp(plain, msg, (size_t)len) == 0;
  printf("%s: %d bytes -> %d bytes of ciphertext -> %d bytes%s\n", what, len, cipher_len, plain_len,
         ok ? "" : " (DIFFERENT)");
  /* Library buffers go back with ssl_free_buffer. */
  ssl_free_buffer(cipher);
  ssl_free_buffer(plain);
  return ok ? 0 : 1;
}

int main(int argc, char **argv) {
  unsigned char msg[300];
  ssl_rsa_ctx *priv, *pub;
  int failed = 0;

  if (argc != 3) {
    fprintf(stderr, "usage: %s PRIVATE.pem PUBLIC.pem\n", argv[0]);
    return 2;
  }
  for (int i = 0; i < (int)sizeof msg; ++i) msg[i] = (unsigned char)i;

  ssl_init();
  priv = ssl_create_rsa_ctx(argv[1], NULL, 2); /* 2: private key */
  pub = ssl_create_rsa_ctx(argv[2], NULL, 1);  /* 1: public key */
  if (priv == NULL || pub == NULL || ssl_get_rsa_type(priv) != 2 || ssl_get_rsa_type(pub) != 1) {
    /* A context whose key could not be read has type 0. */
    fprintf(stderr, "cannot read the keys\n");
    failed = 1;
  } else {
    /* 300 bytes do not fit one block, so they travel in two. */
    failed |= round_trip(pub, priv, msg, (int)sizeof msg, "public -> private");
    failed |= round_trip(priv, pub, msg, 20, "private -> public");
  }
  ssl_destory_rsa_ctx(pub);
  ssl_destory_rsa_ctx(priv);
  ssl_uninit();
  return failed;
}
