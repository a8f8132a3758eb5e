/*
 * quillsec: Base64, ciphers, digests and RSA, TLS sessions on caller sockets,
 * framed messages and a one-call request client, over OpenSSL 3.
 *
 * Conventions that hold for every function below:
 *
 * - Results. A function returns 0 on success and a negative code on failure,
 *   or a handle that is null on failure. Each function's comment lists its
 *   codes. No function throws; every one may be called from C.
 * - Ownership. Handles and output buffers are allocated by the library and
 *   belong to the caller until released with the matching function:
 *   ssl_free_buffer for buffers, and one release function per kind of
 *   handle. Never release them with free() or delete.
 * - Sockets passed in by the caller stay the caller's: the library never
 *   closes them.
 * - Detail errors. Besides its result, a failing call may record a detail
 *   error {code, ssl_error, sys_error} for the calling thread; fetch it with
 *   ssl_get_detail_error. Each thread sees only its own. Success leaves the
 *   detail error as it was.
 * - Logging. Each notable event produces one line
 *     "[pid] SSL ERROR\t<function>\t<line>,message\n" (or "SSL INFO ").
 *   A callback set with ssl_set_log_callback receives every line, whatever
 *   QUILLSEC_LOG says. Without a callback, lines go to standard error (on
 *   Windows to the debug-output channel) as the environment variable
 *   QUILLSEC_LOG, read once when the first line is logged, chooses:
 *   unset (the default): one ERROR line per failed call and nothing for a
 *   successful one; its function-name field is the call's, and its message
 *   names the call, for a request the peer, the result in words and the
 *   reason that ssl_last_error_text returns, e.g.
 *     "ssl_client_send_msg 127.0.0.1:4443: peer certificate verification
 *     failed: certificate verify failed: unable to get local issuer
 *     certificate";
 *   "error": every ERROR line as it happens; "all": every line; "off":
 *   nothing. The library never writes to standard output.
 * - Signals. No call raises SIGPIPE in the host process: sends on a socket
 *   whose peer has gone fail with an error instead.
 * - Lifecycle. Call ssl_init once per user of the library and ssl_uninit as
 *   often as ssl_init. The crypto, Base64 and log functions also work without
 *   it; detail errors are recorded only while the library is initialised.
 */
#ifndef QUILLSEC_H
#define QUILLSEC_H

/* QUILLSEC_VERSION_MAJOR, _MINOR, _PATCH and QUILLSEC_VERSION_STRING: the
 * version of this header. */
#include "quillsec_version.h"

#include <stdint.h> /* intptr_t */

#if defined(_WIN32)
#if defined(QUILLSEC_BUILDING)
#define QUILLSEC_API __declspec(dllexport)
#else
#define QUILLSEC_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define QUILLSEC_API __attribute__((visibility("default")))
#else
#define QUILLSEC_API
#endif

/* No function throws; C++ callers see that in the declarations. */
#ifdef __cplusplus
#define QUILLSEC_NOEXCEPT noexcept
#else
#define QUILLSEC_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types -------------------------------------------------------------- */

/* A TLS context (client or server), from ssl_create; released by ssl_destroy. */
typedef struct hssl_ctx_st *hssl_ctx;

/* A TLS session on a caller's socket, from ssl_connect or ssl_accept;
 * released by ssl_close (which leaves the socket open). */
typedef struct hssl_socket_st *hssl_socket;

/* An RSA key context, from ssl_create_rsa_ctx; released by
 * ssl_destory_rsa_ctx. */
typedef struct ssl_rsa_ctx_st ssl_rsa_ctx;

/* A message: command number, body and its length, and tranlen. As a request
 * the library reads it; as a reply, buf is the caller's buffer and len its
 * capacity on entry, the stored length afterwards. */
typedef struct ssl_msg {
  unsigned int cmd;
  unsigned char *buf;
  int len;
  int tranlen;
} ssl_msg;

/* ---- Lifecycle and buffers ---------------------------------------------- */

/* ssl_init: counts one more user; the first call initialises OpenSSL, the
 * platform runtime and the per-thread detail error. Logs an INFO line with
 * the new count and the version. A failure is logged, leaves the count as it
 * was and shows as ssl_get_detail_error failing with "dll not init". */
QUILLSEC_API void ssl_init(void) QUILLSEC_NOEXCEPT;

/* ssl_uninit: counts one user less; the call that brings the count to 0
 * releases what ssl_init set up (OpenSSL itself stays initialised). Calling it
 * more often than ssl_init only resets the count to 0. */
QUILLSEC_API void ssl_uninit(void) QUILLSEC_NOEXCEPT;

/* ssl_version: the version of the library actually running, as
 * "MAJOR.MINOR.PATCH" (a static string, never null). A program compares it
 * with QUILLSEC_VERSION_STRING, the version of the header it was built
 * with. */
QUILLSEC_API const char *ssl_version(void) QUILLSEC_NOEXCEPT;

/* ssl_free_buffer: releases a buffer that a library function handed out.
 * A null buf does nothing. */
QUILLSEC_API void ssl_free_buffer(unsigned char *buf) QUILLSEC_NOEXCEPT;

/* ssl_set_log_callback: sends every log line, ERROR and INFO alike (line
 * feed included, NUL terminated), to cb(line, user) instead of the default
 * sink; a null cb restores the default sink (standard error, filtered by
 * QUILLSEC_LOG). Safe while other threads log. When it returns, the previous
 * callback is no longer running and will not be called again, so its user data
 * may be freed. Called from inside a callback, it switches the sink and
 * returns at once without waiting: the previous callback may still be
 * running then (the calling one at least). */
QUILLSEC_API void ssl_set_log_callback(void (*cb)(const char *line, void *user),
                                       void *user) QUILLSEC_NOEXCEPT;

/* ---- Detail errors ------------------------------------------------------ */

/* SetLastDetailError: records {code, ssl_error, sys_error} as the calling
 * thread's detail error. Does nothing while the library is not initialised. */
QUILLSEC_API void SetLastDetailError(int code, int ssl_error, int sys_error) QUILLSEC_NOEXCEPT;

/* ssl_get_detail_error: copies the calling thread's detail error (zeros if it
 * never recorded one) into the three integers. Returns 0; -1 when the library
 * is not initialised (logged as "dll not init") or a pointer is null. */
QUILLSEC_API int ssl_get_detail_error(int *code, int *ssl_error, int *sys_error) QUILLSEC_NOEXCEPT;

/* ssl_detail_error_text: a short English text for a detail code ("TCP
 * connection failed", "TLS handshake failed", "name lookup failed", ...);
 * "unknown detail code" for a code the library never records. A static
 * string, never null; safe on any thread, with or without ssl_init. */
QUILLSEC_API const char *ssl_detail_error_text(int code) QUILLSEC_NOEXCEPT;

/* ssl_last_error_text: why the calling thread's most recent call into the
 * library failed, in words: the most specific of the reasons its ERROR lines
 * give, without their prefix (e.g. "certificate verify failed: unable to get
 * local issuer certificate", "Connection refused", "receive timed out after
 * 300 ms"), at most 1023 bytes. "" when that call succeeded, or failed
 * without a reason. Never null; valid until the thread's next call into the
 * library. The accessors of results (ssl_get_detail_error,
 * SetLastDetailError, the *_text functions, ssl_version, ssl_free_buffer,
 * ssl_client_get_stats, ssl_client_get_last_info, ssl_client_free and
 * ssl_set_log_callback) leave it as it was, so it can be read after them.
 * Works with or without ssl_init, and whatever QUILLSEC_LOG says. */
QUILLSEC_API const char *ssl_last_error_text(void) QUILLSEC_NOEXCEPT;

/* ---- Base64 --------------------------------------------------------- */

/* The Base64 functions read len > 0 bytes at in and, on success, set *out to
 * a zero-filled buffer released with ssl_free_buffer and *out_len to the
 * length of its contents; the buffer always holds at least one zero byte
 * after them. Once the arguments are valid they set *out to null and
 * *out_len to 0 first. A null in, out or out_len, or len <= 0, fails with the
 * function's parameter-error line and writes nothing. Returns 0 or -1. */

/* ssl_base64_encode: standard Base64 with "=" padding in lines of 64
 * characters, each line (the last too) ending in a line feed; *out_len
 * counts the line feeds. */
QUILLSEC_API int ssl_base64_encode(const unsigned char *in, int len, unsigned char **out,
                                   int *out_len) QUILLSEC_NOEXCEPT;

/* ssl_base64_decode: decodes Base64 text in lines (line breaks and
 * surrounding white space allowed). Every failure records the detail error
 * code 0. */
QUILLSEC_API int ssl_base64_decode(const unsigned char *in, int len, unsigned char **out,
                                   int *out_len) QUILLSEC_NOEXCEPT;

/* ssl_base64_encodeEx: mode 0 gives one unbroken line without a line feed;
 * mode 1 is ssl_base64_encode; any other mode returns -1 and writes
 * nothing. */
QUILLSEC_API int ssl_base64_encodeEx(const unsigned char *in, int len, unsigned char **out,
                                     int *out_len, int mode) QUILLSEC_NOEXCEPT;

/* ssl_base64_decodeEx: drops every character outside A-Z, a-z, 0-9, "+",
 * "/" and "=", then decodes the rest as one block. Fails when that is empty,
 * not a multiple of four characters, or ends in more than two "=". */
QUILLSEC_API int ssl_base64_decodeEx(const unsigned char *in, int len, unsigned char **out,
                                     int *out_len) QUILLSEC_NOEXCEPT;

/* ---- Symmetric ciphers ---------------------------------------------- */

/* The six cipher functions share one shape. key holds the key bytes: the
 * first 8 (DES-CBC), 16 (AES-128-CBC) or 32 (AES-256-ECB) bytes are used, and
 * the caller must supply that many; a DES key is a non-empty NUL-terminated
 * string, used zero-padded to 8 bytes when shorter. in holds len > 0 bytes.
 * PKCS #7 padding; the CBC ciphers use the library's fixed initialisation
 * vectors (listed in the README). On success *out receives a zero-filled
 * buffer holding *out_len result bytes, released with ssl_free_buffer.
 * Returns 0, or -1 on failure (logged; no buffer is handed out). Encryption
 * sets *out to null and *out_len to 0 once the arguments are valid;
 * decryption sets only *out, and leaves *out_len as it was unless it
 * succeeds. A null key, in, out or out_len, or len <= 0, fails with the
 * parameter-error line and writes nothing. */

/* ssl_des_encrypt: DES-CBC encryption; the result is (len / 8 + 1) * 8
 * bytes. */
QUILLSEC_API int ssl_des_encrypt(const char *key, const unsigned char *in, int len,
                                 unsigned char **out, int *out_len) QUILLSEC_NOEXCEPT;

/* ssl_des_decrypt: DES-CBC decryption; a plaintext of 0 bytes is a success
 * (a buffer is still handed out). Bad padding or a length that is not a
 * multiple of 8 fails. */
QUILLSEC_API int ssl_des_decrypt(const char *key, const unsigned char *in, int len,
                                 unsigned char **out, int *out_len) QUILLSEC_NOEXCEPT;

/* ssl_aes_encrypt: AES-128-CBC encryption; the result is (len / 16 + 1) * 16
 * bytes. */
QUILLSEC_API int ssl_aes_encrypt(const char *key, const unsigned char *in, int len,
                                 unsigned char **out, int *out_len) QUILLSEC_NOEXCEPT;

/* ssl_aes_decrypt: AES-128-CBC decryption; a plaintext of 0 bytes fails
 * with -1 and no log line. */
QUILLSEC_API int ssl_aes_decrypt(const char *key, const unsigned char *in, int len,
                                 unsigned char **out, int *out_len) QUILLSEC_NOEXCEPT;

/* ssl_aes_ecb256_encrypt: AES-256-ECB encryption; the result is
 * (len / 16 + 1) * 16 bytes. */
QUILLSEC_API int ssl_aes_ecb256_encrypt(const char *key, const unsigned char *in, int len,
                                        unsigned char **out, int *out_len) QUILLSEC_NOEXCEPT;

/* ssl_aes_ecb256_decrypt: AES-256-ECB decryption; a plaintext of 0 bytes
 * fails with -1 and no log line. */
QUILLSEC_API int ssl_aes_ecb256_decrypt(const char *key, const unsigned char *in, int len,
                                        unsigned char **out, int *out_len) QUILLSEC_NOEXCEPT;

/* ---- Digest and random keys ----------------------------------------- */

/* ssl_md5_digest: MD5 of len > 0 bytes at data, written to hex_out (at least
 * 33 bytes) as 32 lowercase hex characters and a NUL; *hex_len receives 32.
 * Returns 0, or -1 on failure (logged), leaving hex_out and *hex_len
 * untouched. Null data, hex_out or hex_len, or len <= 0, is a parameter
 * error. */
QUILLSEC_API int ssl_md5_digest(const unsigned char *data, int len, char *hex_out,
                                int *hex_len) QUILLSEC_NOEXCEPT;

/* ssl_generate_key: fills buf with len random bytes, 1 <= len <= 255.
 * Returns 0; -1 on a null buf or a len out of range (logged), or when the
 * random generator fails (not logged). */
QUILLSEC_API int ssl_generate_key(unsigned char *buf, int len) QUILLSEC_NOEXCEPT;

/* ---- RSA ------------------------------------------------------------ */

/* ssl_create_rsa_ctx: a new RSA context holding the key of the PEM file
 * key_file. type 1 reads a public key (SubjectPublicKeyInfo, "PUBLIC KEY");
 * any other type reads a private key (PKCS #1 or PKCS #8, plain or
 * encrypted with passphrase; without a pass phrase an encrypted key is not
 * read, and the library never prompts). When no RSA key can be read (no or
 * empty path, no such file, another kind of key, a wrong pass phrase) the
 * context has no key and type 0, and each of OpenSSL's queued errors is logged
 * as an ERROR line of ssl_create_rsa_ctx (nothing goes to standard output).
 * Release with ssl_destory_rsa_ctx. Returns null only when the context
 * cannot be allocated. */
QUILLSEC_API ssl_rsa_ctx *ssl_create_rsa_ctx(const char *key_file, const char *passphrase,
                                             int type) QUILLSEC_NOEXCEPT;

/* ssl_destory_rsa_ctx: releases ctx and its key. Returns 0; -1 for a null
 * ctx (logged). */
QUILLSEC_API int ssl_destory_rsa_ctx(ssl_rsa_ctx *ctx) QUILLSEC_NOEXCEPT;

/* ssl_get_rsa_type: the context's type: 1 public, 2 private, 0 no key, or
 * the other type it was created with. -1 for a null ctx (logged). */
QUILLSEC_API int ssl_get_rsa_type(ssl_rsa_ctx *ctx) QUILLSEC_NOEXCEPT;

/* ssl_rsa_encrypt: encrypts len > 0 bytes in PKCS #1 v1.5 blocks of k - 11
 * bytes each (k: the key's size in bytes, 256 for RSA-2048), with the public
 * key (type 1) or the private key (type 2); the result is k bytes per block.
 * On success *out receives a zero-filled buffer (released with
 * ssl_free_buffer) and *out_len its length. Returns 0 or -1; a failure hands
 * out nothing. A null ctx, in, out or out_len or len <= 0, and a context
 * without a key (or with one too short for a padded block), are logged; a
 * context with a key but of another type (3, say) fails without a line.
 * Several threads may share a context. */
QUILLSEC_API int ssl_rsa_encrypt(ssl_rsa_ctx *ctx, const unsigned char *in, int len,
                                 unsigned char **out, int *out_len) QUILLSEC_NOEXCEPT;

/* ssl_rsa_decrypt: decrypts len > 0 bytes in blocks of k bytes (a shorter
 * trailing block is decrypted as it is) with the public key (type 1, what
 * the private key encrypted) or the private key (type 2), and joins the
 * results. On success *out receives a zero-filled buffer (released with
 * ssl_free_buffer) and *out_len its length. Returns 0 or -1; a block that
 * does not decrypt fails the call with no ERROR line (ssl_last_error_text
 * says so). */
QUILLSEC_API int ssl_rsa_decrypt(ssl_rsa_ctx *ctx, const unsigned char *in, int len,
                                 unsigned char **out, int *out_len) QUILLSEC_NOEXCEPT;

/* ---- TLS context ---------------------------------------------------- */

/* ssl_create: makes a TLS context: type 0 a client that speaks TLS 1.2 only,
 * type 1 a server that accepts any TLS version OpenSSL offers. The cipher
 * list and security level are the library's own on every system. Returns the
 * handle, null only when memory runs out. When the context cannot be made
 * (any other type included) the handle is still returned, without a context,
 * after the line "SSL_CTX_new failed! Error:%s" and detail error
 * {51, OpenSSL error, 0}; every later use of it fails. Release with
 * ssl_destroy. */
QUILLSEC_API hssl_ctx ssl_create(unsigned int type) QUILLSEC_NOEXCEPT;

/* ssl_destroy: releases a context from ssl_create, with or without its
 * OpenSSL context. Sessions opened on it must be closed first. Returns 0; -1
 * for a null handle. */
QUILLSEC_API int ssl_destroy(hssl_ctx ctx) QUILLSEC_NOEXCEPT;

/* ssl_set_cert: loads a server context's certificate and private key from
 * the files (cert_type and key_type are OpenSSL file types, 1 for PEM) and
 * checks that they belong together. Returns 0; -1 for a null handle (logged),
 * a handle without a context, a null path, or a file, key or match rejected
 * (no ERROR line, but ssl_last_error_text names the file and OpenSSL's
 * reason, or "the key does not belong to the certificate"; the detail error
 * is left as it was). */
QUILLSEC_API int ssl_set_cert(hssl_ctx ctx, const char *cert_file, int cert_type,
                              const char *key_file, int key_type) QUILLSEC_NOEXCEPT;

/* ssl_set_verify: makes a client context check the servers it meets, and a
 * server context the client certificates it asks for.
 * On a client context level 0 checks nothing (as a new context does), 1 the
 * certificate chain up to a certificate of the trust store, 2 the chain and
 * the peer name given to ssl_connect_host.
 * On a server context (ssl_create(1)) level 0 asks for no client
 * certificate (as a new context does), 1 asks for one and verifies it
 * against the trust store when the client sends one, 2 requires one that
 * verifies; a client that fails fails the handshake of ssl_accept. The
 * names of ca_file's certificates are sent to clients as the issuers
 * accepted, and sessions are still resumed.
 * The trust store is read now from ca_file (PEM, every certificate in it)
 * and/or ca_dir (certificates named by subject hash, as openssl rehash makes
 * them); either may be null, not both above level 0; a later call replaces
 * the store and the level. Returns 0; -1, after an ERROR line, for a null
 * handle or one without a context, a level other than 0, 1 and 2, a level
 * above 0 without a CA, or a file or folder that cannot be read (the context
 * is then unchanged). Must not run while sessions are being opened on the
 * context. */
QUILLSEC_API int ssl_set_verify(hssl_ctx ctx, const char *ca_file, const char *ca_dir,
                                int level) QUILLSEC_NOEXCEPT;

/* ---- TLS socket ----------------------------------------------------- */

/* ssl_connect: opens a TLS client session on fd, a connected blocking TCP
 * socket that stays the caller's, and runs the handshake. The peer's
 * certificate chain is not checked (see ssl_verify_cert) unless the context
 * was given a verify level by ssl_set_verify: at level 1 the chain is
 * checked as ssl_connect_host does; at level 2 the handshake fails with
 * detail error 57, as there is no peer name (use ssl_connect_host). Returns the
 * session, or null: a null ctx, a handle without a context or fd < 1 (logged
 * as parameter errors), or a failure recorded as detail error 20 (memory),
 * 52 (SSL_new), 53 (attaching the socket) or 54 (the handshake, with the
 * OpenSSL error of the refusal and the socket error). When fd has a receive
 * time-out (SO_RCVTIMEO), that time bounds the whole handshake, which then
 * runs non-blocking and fails with detail error {54, 0, ETIMEDOUT}
 * (WSAETIMEDOUT on Windows) when it runs out (fd is blocking again
 * afterwards); without one the handshake
 * blocks as fd does. Interrupted system calls are repeated. The context must
 * outlive the session. Release with ssl_close. */
QUILLSEC_API hssl_socket ssl_connect(hssl_ctx ctx, int fd) QUILLSEC_NOEXCEPT;

/* ssl_connect_host: ssl_connect for a named peer: peer_name is its DNS name
 * or IP address. A DNS name is sent as SNI and, at verify level 2
 * (ssl_set_verify), must be one of the certificate's DNS subject-alternative
 * names; an IP address is never sent and must be one of its IP
 * subject-alternative names. A failed verification is a failed handshake:
 * null, the line "certificate verify failed: <reason>" (OpenSSL's text, such
 * as "certificate has expired" or "IP address mismatch") and detail error
 * {57, X509 verify result, 0}. One trailing dot of a DNS name is dropped
 * for the check and for SNI. A peer_name that can be neither (a leading
 * dot, an empty label such as "a..b", a lone dot, a colon in what is no
 * IPv6 address) fails before the handshake with the line "peer name "%s"
 * cannot be used: %s". Other failures are those of ssl_connect; a null ctx
 * or an empty or null peer_name is a parameter error. */
QUILLSEC_API hssl_socket ssl_connect_host(hssl_ctx ctx, int fd,
                                          const char *peer_name) QUILLSEC_NOEXCEPT;

/* ssl_accept: opens a TLS server session on fd, an accepted blocking TCP
 * socket that stays the caller's, and runs the handshake; ctx needs its
 * certificate and key (ssl_set_cert). Returns the session, or null: bad
 * arguments are logged; a failed handshake logs no ERROR line and records
 * no detail error (ssl_last_error_text gives its reason).
 * A receive time-out on fd bounds the whole handshake, as for ssl_connect.
 * Release with ssl_close. */
QUILLSEC_API hssl_socket ssl_accept(hssl_ctx ctx, int fd) QUILLSEC_NOEXCEPT;

/* ssl_send: writes len bytes of data on the session. Returns the bytes
 * written; 0 when the socket would block, for writing or (in the middle of a
 * renegotiation) for reading, and the same write must be repeated later,
 * recording nothing; -1 for bad arguments or a failure (detail error
 * {55, SSL error, socket error}). A peer that has gone gives -1, never
 * SIGPIPE. */
QUILLSEC_API int ssl_send(hssl_socket session, const unsigned char *data,
                          int len) QUILLSEC_NOEXCEPT;

/* ssl_recv: reads up to len bytes into buf. Returns the bytes read; 0 when
 * nothing can be read now (the socket would block, for reading or for a
 * reply the session owes the peer, or the call was interrupted), recording
 * nothing: repeat the call later; -1 for bad arguments, a failure, the
 * peer's close-notify or an end of stream without it (detail error
 * {56, OpenSSL error, socket error}). */
QUILLSEC_API int ssl_recv(hssl_socket session, unsigned char *buf, int len) QUILLSEC_NOEXCEPT;

/* ssl_close: sends a close-notify (best effort) and releases the session.
 * The socket stays open and the caller's. Returns 0; -1 for a null handle. */
QUILLSEC_API int ssl_close(hssl_socket session) QUILLSEC_NOEXCEPT;

/* ssl_verify_cert: compares the peer certificate's subject and issuer, in
 * OpenSSL's one-line form ("/C=../O=../CN=..", at most 255 characters), with
 * the two texts. Returns 0 when both are equal; -1 otherwise, or with no
 * session, no peer certificate or a null text. This proves nothing about the
 * peer by itself: anyone can make a certificate with the same names. */
QUILLSEC_API int ssl_verify_cert(hssl_socket session, const char *subject,
                                 const char *issuer) QUILLSEC_NOEXCEPT;

/* ---- Packets -------------------------------------------------------- */

/* Frames (see the README's "Frames"): a 32-byte big-endian header, the body,
 * plain or AES-128-CBC under the key's first 16 bytes (a shorter key string
 * is zero-padded to 16), and the 32-character MD5 hex of the body as sent.
 * mode 0 sends plain; mode 1 encrypts and needs a non-empty key; any other
 * mode sends plain but needs a key. Each built frame takes the next sequence
 * number. A failure leaves the caller's output buffer and length as they
 * were. */

/* ssl_generate_packet: builds the frame of msg (cmd, buf/len body, tranlen)
 * into out, whose capacity is *out_len; on success *out_len is the frame
 * length. Returns 0; -1 for a null out, out_len or msg (no line) or a frame
 * too long to count; -2 when the body cannot be encoded ("EncryptMsg
 * failed.") or does not fit ("out buffer is not enough"). */
QUILLSEC_API int ssl_generate_packet(unsigned char *out, int *out_len, const char *key, int mode,
                                     const ssl_msg *msg) QUILLSEC_NOEXCEPT;

/* ssl_parse_packet: reads the frame at in (in_len bytes) and decodes its
 * body (decrypted when the header says so) into msg->buf, whose capacity is
 * msg->len; on success sets msg->cmd, msg->len and msg->tranlen from the
 * frame. mode is not used. Returns 0; -1 for a null in or msg, in_len < 32
 * (no line), a null msg->buf, a wrong magic or a body length above 0x100000
 * ("Response message wrong.") or a frame longer than in_len; -2 when the
 * body does not fit ("MSG buffer is not enough"); -3 when it cannot be
 * decoded ("DecryptMsg failed."). msg is written only on success. */
QUILLSEC_API int ssl_parse_packet(const unsigned char *in, int in_len, const char *key, int mode,
                                  ssl_msg *msg) QUILLSEC_NOEXCEPT;

/* ssl_assemble_msg: builds the frame of body_len bytes of body with cmd and
 * tranlen into out, which must hold 64 + the encoded length (mode 1: the
 * body length rounded up to the next multiple of 16, plus 16 when it is
 * one); *out_len receives the frame length. Returns 0; -1 for a null body,
 * out or out_len or body_len <= 0 ("tcp_send_wait parameter error"); -2
 * when the body cannot be encoded ("EncryptMsg failed."); -6 for a frame too
 * long to count. */
QUILLSEC_API int ssl_assemble_msg(unsigned int cmd, const char *key, const unsigned char *body,
                                  int body_len, int tranlen, unsigned char *out, int *out_len,
                                  int mode) QUILLSEC_NOEXCEPT;

/* ssl_disassemble_msg: reads the frame at in (in_len bytes) and decodes its
 * body into out, which must hold in_len - 64 bytes; *out_len receives the
 * decoded length. Returns 0; -1 for a null in, out or out_len or
 * in_len < 32 ("tcp_send_wait parameter error"); -8 for a wrong magic or a
 * body length above 0x100000 (no line); -9 when in_len is shorter than the
 * frame; -3 when the body cannot be decoded ("DecryptMsg failed."). */
QUILLSEC_API int ssl_disassemble_msg(const char *key, const unsigned char *in, int in_len,
                                     unsigned char *out, int *out_len) QUILLSEC_NOEXCEPT;

/* ---- Request client ------------------------------------------------- */

/* ssl_tcp_send_msg: connects to the numeric IPv4 or IPv6 address host (IPv6
 * when it contains a colon) at the low 16 bits of port, over TLS 1.2 when
 * use_tls is non-zero (the peer's certificate is not verified), sends one
 * frame with req's cmd, body (buf, len) and tranlen, its body encoded by mode
 * (0 plain, 1 AES-128-CBC under key), waits for one reply frame, decodes it
 * (decrypted under key when its flag says so) into rsp->buf, whose capacity
 * is rsp->len, and closes the connection. timeout_ms bounds the connect,
 * the TLS handshake as a whole, and each wait for the socket; with 0 no step
 * waits (each wait is a zero-time poll and no send or receive blocks), so
 * the call returns at once with the result of the step that could not
 * complete. No call blocks without bound, and signals never fail one
 * (interrupted calls are repeated with the time left). Sets rsp->len to the
 * decoded length and rsp->tranlen to the reply's tranlen; rsp->cmd is not
 * written.
 * Returns 0; -1 bad argument (null host, req or rsp, empty host, port 0,
 * null rsp->buf, rsp->len 0, null or empty request body) or no memory for
 * the receive buffer; -2 connecting or the TLS handshake failed; -3 sending
 * failed or timed out; -5 no memory for a frame; -6 receiving failed, timed
 * out or the peer closed; -10 encoding the request failed (e.g. mode 1
 * without key); -11 decoding the reply failed; -12 the reply's header is
 * wrong (magic, body length above 0x100000), or rsp->len is smaller than the
 * decoded reply: then rsp->len holds the length needed and rsp->tranlen the
 * reply's tranlen, and nothing is copied. On every other failure rsp is left
 * as it was. The failing step's detail error stays for the caller. */
QUILLSEC_API int ssl_tcp_send_msg(const char *host, unsigned int port, const ssl_msg *req,
                                  ssl_msg *rsp, const char *key, unsigned char use_tls, int mode,
                                  int timeout_ms) QUILLSEC_NOEXCEPT;

/* ssl_send_result_text: a short English text for a result of
 * ssl_tcp_send_msg or of the client handle's send (0, -1 to -3, -5, -6, -10
 * to -15), e.g. "connecting or the TLS handshake failed"; "unused result" for
 * -4, -7, -8 and -9, which no send returns; "unknown result" otherwise. A
 * static string, never null; safe on any thread, with or without
 * ssl_init. */
QUILLSEC_API const char *ssl_send_result_text(int result) QUILLSEC_NOEXCEPT;

/* ---- Client handle -------------------------------------------------- */

/* A request client that keeps settings and TLS sessions between calls:
 * TLS verified by default (trust store, peer name, public key pins, client
 * certificate), session resumption, a deadline for the whole call and host
 * names. From ssl_client_new; released by ssl_client_free.
 *
 * One handle may be used by many threads at once, and its setters may run
 * while requests are in flight: each request works with the settings it
 * started with, and every successful setter drops the handle's cached TLS
 * sessions. Each setter checks its input at once and returns 0, or -1 with
 * an ERROR line under its own name that names the cause ("nope.pem: No
 * such file or directory", "pins: expected sha256// followed by 44 Base64
 * characters", "the key does not belong to the certificate"; for a null
 * handle "<setter> parameter error"), leaving the settings as they were. */
typedef struct hssl_client_st *hssl_client;

/* Counters of a handle since ssl_client_new, for monitoring and tests.
 * requests counts every ssl_client_send_msg call, failed ones included;
 * full_handshakes and resumed_handshakes count completed TLS handshakes;
 * verify_failures counts requests that ended in -14 or -15. */
typedef struct ssl_client_stats {
  unsigned long long requests, full_handshakes, resumed_handshakes, verify_failures;
} ssl_client_stats;

/* What a thread's most recent ssl_client_send_msg on a handle came to.
 * tls_version is 0x0303 (TLS 1.2) or 0x0304 (TLS 1.3), 0 without TLS or
 * when no handshake completed; resumed is 1 when the session was resumed;
 * verify_result is the X509 verification result (0 when the chain was good
 * or not checked; see X509_verify_cert_error_string); cipher and
 * peer_subject (OpenSSL's one-line form, cut at 255 characters) are
 * NUL-terminated, empty when there was no handshake; verify_level is the
 * verify level the request's TLS peer was held to (0 nothing, 1 the chain,
 * 2 the chain and the name; see ssl_client_set_verify), 0 without TLS. */
typedef struct ssl_client_info {
  int tls_version;
  int resumed;
  long verify_result;
  char cipher[64];
  char peer_subject[256];
  int verify_level;
} ssl_client_info;

/* ssl_client_new: a new handle. Until its setters say otherwise it offers
 * TLS 1.2 to 1.3, verifies every TLS peer at level 2 (its chain against the
 * system's default trust store, and its name) before any request byte goes
 * out, resumes TLS sessions and sets no deadline; ssl_client_set_verify(c, 0)
 * turns verification off (the unverified TLS of ssl_tcp_send_msg). Returns
 * null only when memory runs out. */
QUILLSEC_API hssl_client ssl_client_new(void) QUILLSEC_NOEXCEPT;

/* ssl_client_free: releases the handle, its settings and its cached
 * sessions. No request on it may be in flight (this is not checked). A null
 * handle does nothing. */
QUILLSEC_API void ssl_client_free(hssl_client c) QUILLSEC_NOEXCEPT;

/* ssl_client_set_ca: the trust store that peers are verified against, in
 * place of the system's default one: the PEM certificates of ca_file and
 * OpenSSL's hashed folder ca_dir (either may be null; both null goes back
 * to the system's). The file is read now: one that cannot be read or holds
 * no certificate, or a ca_dir that is not a folder, fails here. With a
 * trust store set, the verify level defaults to 2, pins or not. */
QUILLSEC_API int ssl_client_set_ca(hssl_client c, const char *ca_file,
                                   const char *ca_dir) QUILLSEC_NOEXCEPT;

/* ssl_client_set_verify: what is checked of a TLS peer: 0 nothing (the
 * way to turn verification off), 1 its certificate chain, 2 the chain and
 * that its certificate carries the peer name (see ssl_client_set_peer_name).
 * Levels 1 and 2 without a trust store (ssl_client_set_ca) use the system's
 * default one: OpenSSL's default file and folder (which the environment
 * variables SSL_CERT_FILE and SSL_CERT_DIR may name) and, on Windows, the
 * system's ROOT store (its roots for server authentication). Until this is
 * called the level is 2, except that pins set
 * without a trust store are the whole check (level 0, the pins checked), so
 * that a device with a self-signed certificate can be pinned. A peer that
 * fails is -14 (see ssl_client_send_msg). Any other level fails. */
QUILLSEC_API int ssl_client_set_verify(hssl_client c, int level) QUILLSEC_NOEXCEPT;

/* ssl_client_set_peer_name: the DNS name or IP address that the peer's
 * certificate must carry at verify level 2; null or "" restores the default,
 * the host of each request. An IP address is checked against the
 * certificate's IP subject-alternative names only, a name against its DNS
 * names. The name is also sent as SNI; an IP address never is. One trailing
 * dot is dropped for both ("localhost." is checked and sent as localhost).
 * A name that is not a numeric IPv4 or IPv6 address fails when it is longer
 * than 253 characters, holds characters other than letters, digits, "-",
 * "_" and ".", starts with a dot, is a lone dot or has an empty label
 * ("a..b"); the ERROR line says which. A request whose host stands in for
 * the peer name is held to the same rules: such a host fails before its
 * handshake (-2). */
QUILLSEC_API int ssl_client_set_peer_name(hssl_client c, const char *name) QUILLSEC_NOEXCEPT;

/* ssl_client_set_pins: pins the peer's public key: pins is
 * "sha256//BASE64[;sha256//BASE64...]", each BASE64 the standard Base64 of
 * the SHA-256 of a SubjectPublicKeyInfo (DER), 44 characters; the peer must
 * match one of them. Checked at every verify level, before any request byte
 * is sent; without a trust store and an explicit verify level they are the
 * only check (see ssl_client_set_verify). Null or "" removes the pins;
 * anything else malformed fails. */
QUILLSEC_API int ssl_client_set_pins(hssl_client c, const char *pins) QUILLSEC_NOEXCEPT;

/* ssl_client_set_cert: the client certificate for servers that ask for one
 * (mutual TLS): the PEM certificate of cert_file (further certificates in
 * the file are sent as its chain) and the PEM private key of key_file (null:
 * the key is in cert_file), decrypted with passphrase when encrypted (never
 * prompted for). Fails when a file cannot be read or the key is not the
 * certificate's. A null cert_file removes the client certificate. */
QUILLSEC_API int ssl_client_set_cert(hssl_client c, const char *cert_file, const char *key_file,
                                     const char *passphrase) QUILLSEC_NOEXCEPT;

/* ssl_client_set_tls_versions: the lowest and highest TLS version offered,
 * each 0x0303 (TLS 1.2) or 0x0304 (TLS 1.3), min <= max. Default 1.2 to
 * 1.3. */
QUILLSEC_API int ssl_client_set_tls_versions(hssl_client c, int min, int max) QUILLSEC_NOEXCEPT;

/* ssl_client_set_session_reuse: on (non-zero, the default) keeps the TLS
 * sessions of the handle's connections and resumes them; 0 makes a full
 * handshake every time. */
QUILLSEC_API int ssl_client_set_session_reuse(hssl_client c, int on) QUILLSEC_NOEXCEPT;

/* ssl_client_set_deadline_ms: ms > 0 bounds each whole ssl_client_send_msg
 * call (name lookup, connect, handshake, send, receive) to ms milliseconds
 * on a monotonic clock, every wait getting at most the time left; 0 (the
 * default) keeps only timeout_ms per wait. A negative ms fails. */
QUILLSEC_API int ssl_client_set_deadline_ms(hssl_client c, int ms) QUILLSEC_NOEXCEPT;

/* ssl_client_send_msg: one request as ssl_tcp_send_msg makes it (the same
 * arguments, results, lines and detail errors), with the handle's settings
 * as they were when the call began, and in addition:
 * - host may be a DNS name, looked up with the system resolver; each address
 *   it gives is tried in turn within the time left. An address that fails
 *   while others remain to be tried is an INFO line naming it ("connect
 *   server or dev failed. ip:%s port:%d errid:%d, trying the next address
 *   of %s"), with no detail error; the last one's failure is the ERROR line
 *   and detail error of a failed connection. A name that does not resolve
 *   is -2 with detail error {59 "name lookup failed", 0, the getaddrinfo
 *   result} and the line "cannot resolve host %s: %s" (gai_strerror's
 *   text). The lookup runs on a worker thread, waited for until the
 *   deadline or, without one, for timeout_ms: no answer within timeout_ms
 *   is -2 with detail error {59, 0, EAI_AGAIN} and the line "cannot resolve
 *   host %s: no answer within %d ms". At most 64 lookups run at once in the process (a worker
 *   of a hung resolver keeps running after its call returned); beyond that
 *   a lookup fails at once, -2 with detail error {59, 0, EAI_AGAIN} and the
 *   line "cannot resolve host %s: 64 name lookups are still running".
 * - With use_tls the peer is checked at the verify level, and against the
 *   pins, before any request byte is sent; a peer that fails is never sent
 *   the request. A TLS session of an earlier request to the same address,
 *   port and peer name is resumed when session reuse is on (a peer that
 *   refuses gets a full handshake; the call still succeeds). Without
 *   use_tls nothing of the TLS settings applies: the request goes out in
 *   plain TCP, unverified.
 * - Under TLS 1.3 a server checks the client's certificate after the
 *   client's side of the handshake: its refusal (a client certificate
 *   missing, expired or not trusted) comes with the first read and is
 *   reported as the failed handshake it is, as under TLS 1.2: -2 with
 *   detail error {54, the alert's OpenSSL error, 0} and the line
 *   "SSL_connect failed! Error:%s" with the alert's text; such a handshake
 *   is not counted as completed.
 * - On success rsp->cmd is set to the reply's command.
 * Further results: -13 the deadline passed (detail error {8, 0, ETIMEDOUT},
 * the line "deadline passed during %s after %lld ms" naming the step: name
 * lookup, connect, TLS handshake, send or receive); -14 the peer failed
 * verification (detail error {57, X509 verify result, 0}, the line
 * "certificate verify failed: %s" with OpenSSL's text, e.g. "certificate
 * has expired", "IP address mismatch"); -15 no pin matched the peer's key
 * (detail error {58, 0, 0}). A null c is a parameter error (-1). */
QUILLSEC_API int ssl_client_send_msg(hssl_client c, const char *host, unsigned int port,
                                     const ssl_msg *req, ssl_msg *rsp, const char *key,
                                     unsigned char use_tls, int mode,
                                     int timeout_ms) QUILLSEC_NOEXCEPT;

/* ssl_client_get_stats: copies the handle's counters into *out. Returns 0;
 * -1 for a null argument. */
QUILLSEC_API int ssl_client_get_stats(hssl_client c, ssl_client_stats *out) QUILLSEC_NOEXCEPT;

/* ssl_client_get_last_info: copies what the calling thread's most recent
 * ssl_client_send_msg on the handle came to into *out (see
 * ssl_client_info); in an engine's callback, what the request whose result
 * it is came to. Each thread keeps this for the last eight handles it
 * used. Returns 0; -1 for a null argument or when this thread made no
 * request on the handle yet (or on eight other handles since). */
QUILLSEC_API int ssl_client_get_last_info(hssl_client c, ssl_client_info *out) QUILLSEC_NOEXCEPT;

/* ---- Frame server --------------------------------------------------- */

/* A server for the other end of the protocol (a device, a simulator, a
 * test peer): it listens on one address and port, reads request frames on
 * every connection, hands each well-formed one to the handler and sends
 * its reply, plain or over TLS. From ssl_server_new; configured with the
 * setters, started by ssl_server_listen, released by ssl_server_free.
 *
 * Its I/O threads own the sockets: each serves many connections on one
 * thread and runs the handler there, so a handler that takes long holds up
 * the other connections of its thread; one that must wait (a device's
 * think time, work on another thread) returns 1 and answers later with
 * ssl_server_reply from any thread.
 *
 * Each setter checks its input at once and returns 0, or -1 with an ERROR
 * line under its own name, leaving the settings as they were; once the
 * server listens, setters fail. Connection events (a refused frame, a
 * time-out, a failed handshake) are INFO lines under "ssl_server" that
 * name the peer, and are counted in ssl_server_stats. */
typedef struct hssl_server_st *hssl_server;

/* One request frame, as the handler sees it; valid during the handler's
 * call only.
 * token identifies the request for ssl_server_reply. cmd and tranlen are
 * the header's command and tranlen words; body and len the decoded body
 * (decrypted when encrypted is 1: its header flagged an AES body).
 * peer_address is the client's numeric address ("127.0.0.1", "::1") and
 * peer_port its port; peer_subject the one-line subject of the client's
 * certificate when it sent one that was verified (see
 * ssl_server_set_client_ca), else "". */
typedef struct ssl_server_request {
  unsigned long long token;
  unsigned int cmd;
  const unsigned char *body;
  int len;
  int tranlen;
  int encrypted;
  const char *peer_address;
  unsigned int peer_port;
  const char *peer_subject;
} ssl_server_request;

/* The handler: called on a server thread for each well-formed request (its
 * magic, body length and trailer checked, an AES body decrypted with the
 * server's key). reply arrives with buf, the thread's own buffer of
 * reply->len = 0x100000 bytes, cmd the request's command and tranlen 0.
 * The buffer is zero-filled, except for bytes that an earlier handler on the
 * same thread wrote beyond the len it left in reply (the len of each reply
 * is cleared before the next call). The handler returns
 *    0 to answer now: it writes the body into reply->buf (or points buf at
 *      its own bytes, valid until it returns) and sets reply->len (1 or
 *      more), cmd and tranlen (the tranlen argument of the reply header, as
 *      for ssl_generate_packet);
 *    1 to answer later through ssl_server_reply with rq->token: the
 *      connection waits (without a time-out) and reads nothing meanwhile;
 *   -1 (or any other value) to close the connection without a reply.
 * A reply is encrypted exactly when its request was (see
 * ssl_server_set_reply_mode). A reply that cannot be framed (len < 1, a
 * null buf, more than 0x100000 body bytes once encoded) closes the
 * connection with an ERROR line. A handler must not throw. */
typedef int (*ssl_server_handler)(const ssl_server_request *rq, ssl_msg *reply, void *user);

/* Counters since ssl_server_listen. connections counts the connections
 * served (refused ones not); requests the frames handed to the handler;
 * replies those sent in full; bad_frames the connections closed for a bad
 * frame (wrong magic, a body length of 0 or above 0x100000, a trailer
 * that is not the body's MD5 hex, a body that cannot be decoded);
 * timed_out those closed because a TLS handshake, a request frame or the
 * writing of a reply took longer than frame_timeout_ms (idle connections
 * closed after idle_timeout_ms are not counted); refused those closed at
 * once at max_connections; handshake_failures the TLS handshakes that
 * failed (client certificates refused included); resumed_handshakes those
 * that resumed a session. open_connections is the number open now. */
typedef struct ssl_server_stats {
  unsigned long long connections, requests, replies, bad_frames, timed_out, refused,
      handshake_failures, resumed_handshakes;
  unsigned int open_connections;
} ssl_server_stats;

/* ssl_server_new: a new server, not yet listening, without a handler, key
 * or TLS, with the default limits (see ssl_server_set_limits). Returns null
 * only when memory runs out. */
QUILLSEC_API hssl_server ssl_server_new(void) QUILLSEC_NOEXCEPT;

/* ssl_server_set_handler: the handler and its user pointer (handed to every
 * call). Required before ssl_server_listen. A null h fails. */
QUILLSEC_API int ssl_server_set_handler(hssl_server s, ssl_server_handler h,
                                        void *user) QUILLSEC_NOEXCEPT;

/* ssl_server_set_key: the AES key of mode-1 bodies, as for
 * ssl_tcp_send_msg: it decrypts encrypted requests and encrypts their
 * replies. Null or "" removes it: an encrypted request is then a bad frame.
 * The key is copied (and wiped when replaced or freed). */
QUILLSEC_API int ssl_server_set_key(hssl_server s, const char *key) QUILLSEC_NOEXCEPT;

/* ssl_server_set_reply_mode: how replies are encoded: -1 (the default) like
 * their request, 0 always plain, 1 always AES (needs a key when the server
 * listens). Other values fail. */
QUILLSEC_API int ssl_server_set_reply_mode(hssl_server s, int mode) QUILLSEC_NOEXCEPT;

/* ssl_server_set_tls: serves TLS 1.2 and 1.3 with the library's server
 * policy (as ssl_create(1)), with the PEM certificate of cert_file (further
 * certificates in the file are sent as its chain) and the PEM private key
 * of key_file (null: the key is in cert_file), decrypted with passphrase
 * when encrypted (never prompted for). Sessions are resumed from the
 * server's session cache and from session tickets. The files are read
 * now: one that cannot be read, or a key that is not the certificate's,
 * fails. A null cert_file turns TLS off again. */
QUILLSEC_API int ssl_server_set_tls(hssl_server s, const char *cert_file, const char *key_file,
                                    const char *passphrase) QUILLSEC_NOEXCEPT;

/* ssl_server_set_client_ca: with TLS, asks every client for a certificate
 * and verifies one that is sent against the PEM certificates of ca_file
 * (read now); with required non-zero a client that sends none fails the
 * handshake too. The subject of a verified certificate reaches the handler
 * as peer_subject. A null ca_file asks for no certificate again. Listening
 * with a client CA but without TLS fails. */
QUILLSEC_API int ssl_server_set_client_ca(hssl_server s, const char *ca_file,
                                          int required) QUILLSEC_NOEXCEPT;

/* ssl_server_set_limits: 0 keeps a limit's default; a negative one fails.
 * max_connections (default 10000, fewer where the process's descriptor
 * limit leaves less than that and 64 to spare) are served at once; beyond
 * it the server keeps accepting and closes each new connection at once
 * (a reset), counted as refused. frame_timeout_ms (default 10000) bounds a
 * whole TLS handshake from the connection's start, a whole request frame
 * from its first byte, and the writing of a whole reply, however the bytes
 * trickle in or out. idle_timeout_ms (default 60000) bounds the time
 * between frames. A connection waiting for a deferred reply is not idle. */
QUILLSEC_API int ssl_server_set_limits(hssl_server s, int max_connections, int frame_timeout_ms,
                                       int idle_timeout_ms) QUILLSEC_NOEXCEPT;

/* ssl_server_listen: starts serving on address, a numeric IPv4 or IPv6
 * address ("0.0.0.0" or "::" for every interface; an IPv6 address takes
 * IPv6 connections only), and port (0: a free port, see ssl_server_port),
 * with threads I/O threads (0: one; at most 256). Returns 0; -1 with an
 * ERROR line for a null s or address, an address that is not numeric, a
 * port above 65535, a bad thread count, no handler, AES replies without a
 * key, a client CA without TLS, a server listening or stopped already, or
 * a socket that cannot listen (the port taken, say: detail error
 * {1, 0, the socket error}). */
QUILLSEC_API int ssl_server_listen(hssl_server s, const char *address, unsigned int port,
                                   int threads) QUILLSEC_NOEXCEPT;

/* ssl_server_port: the port the server listens on; 0 before it listens or
 * for a null s. */
QUILLSEC_API unsigned int ssl_server_port(hssl_server s) QUILLSEC_NOEXCEPT;

/* ssl_server_reply: answers the request of token (whose handler returned 1)
 * with reply's cmd, body (buf, len bytes, copied before the call returns)
 * and tranlen; safe from any thread, the handler's own included. The reply
 * goes out on the request's connection, which then reads its next frame.
 * Returns 0; -1 for a token that is unknown, already answered, whose
 * connection has closed or that is past the stop's grace, for a null s or
 * reply, or a body that cannot be framed (len < 1, a null buf, more than
 * 0x100000 bytes once encoded; the token then stays open). */
QUILLSEC_API int ssl_server_reply(hssl_server s, unsigned long long token,
                                  const ssl_msg *reply) QUILLSEC_NOEXCEPT;

/* ssl_server_get_stats: copies the counters into *out; safe from any
 * thread while the server runs. Returns 0; -1 for a null argument. */
QUILLSEC_API int ssl_server_get_stats(hssl_server s, ssl_server_stats *out) QUILLSEC_NOEXCEPT;

/* ssl_server_stop: stops accepting, closes the connections that have no
 * request in flight, lets those that have one (in the handler, waiting for
 * ssl_server_reply, or sending the reply) finish for up to grace_ms (a
 * negative value counts as 0), then closes everything and waits for the
 * server's threads to end. Called from a handler, it starts the stop and
 * returns at once (ssl_server_free then waits). A stopped server does not
 * listen again. Returns 0; -1 for a null s. */
QUILLSEC_API int ssl_server_stop(hssl_server s, int grace_ms) QUILLSEC_NOEXCEPT;

/* ssl_server_free: stops the server (without grace) and releases it. Must
 * not be called from a handler, nor while another thread still calls
 * ssl_server_reply or the other functions on it. A null s does nothing. */
QUILLSEC_API void ssl_server_free(hssl_server s) QUILLSEC_NOEXCEPT;

/* ---- Request engine ------------------------------------------------- */

/* Many requests at once on a few threads: an engine keeps up to
 * max_in_flight requests connected at a time (10,000 by default) and
 * drives them all from its own I/O threads, so that a request waiting for
 * its peer costs a socket and a few KiB rather than a thread. Each request
 * is the exchange ssl_client_send_msg makes (the same steps, results,
 * detail errors and lines), with the settings of the engine's client
 * handle as they are at its submit. From ssl_engine_new; released by
 * ssl_engine_free. The handle must outlive its engines.
 *
 * Every accepted submit gets exactly one result: through ssl_engine_poll,
 * or, once a callback is set, through the callback on an engine thread
 * (never both). ssl_engine_submit, _cancel, _poll and _get_stats may be
 * called from any thread at once. */
typedef struct hssl_engine_st *hssl_engine;

/* One request, as ssl_client_send_msg takes it. submit copies what it
 * needs (host, the request's body, key); nothing here needs to outlive the
 * call. */
typedef struct ssl_engine_request {
  const char *host;      /* a DNS name or a numeric IPv4 or IPv6 address */
  unsigned int port;     /* the low 16 bits are used; 0 fails */
  const ssl_msg *req;    /* cmd, buf and len (> 0), tranlen: copied by submit */
  const char *key;       /* the AES key (mode 1 and encrypted replies), or null */
  unsigned char use_tls; /* non-zero: TLS with the handle's settings */
  int mode;              /* the body's encoding mode, as ssl_tcp_send_msg */
  int timeout_ms;        /* per wait, as ssl_client_send_msg; 0: no step waits */
  int deadline_ms;       /* the whole request, counted from submit and so
                            including the time it waits in the queue; 0: the
                            handle's deadline (ssl_client_set_deadline_ms),
                            if any; negative fails */
  void *user;            /* handed back in the result */
} ssl_engine_request;

/* What a request came to. */
typedef struct ssl_engine_result {
  /* The request's id, as ssl_engine_submit gave it, and its user. */
  unsigned long long id;
  void *user;
  /* As ssl_client_send_msg returns it (0 success, -2 connection or TLS,
   * -13 deadline, ...), or -16 cancelled. */
  int result;
  /* The request's detail error, as ssl_get_detail_error gives it after the
   * same ssl_client_send_msg call; 0, 0, 0 for a success and for -16. */
  int detail_code;
  int ssl_error;
  int sys_error;
  /* The reply's command and tranlen; 0 on failure. */
  unsigned int cmd;
  int tranlen;
  /* The decoded reply body, len bytes, the caller's to release with
   * ssl_free_buffer; null (and len 0) on failure. */
  unsigned char *body;
  int len;
  /* 0x0303 (TLS 1.2) or 0x0304 (TLS 1.3) when a TLS handshake completed,
   * else 0; resumed is 1 when it resumed a session. */
  int tls_version;
  int resumed;
  /* Microseconds from submit to the result. */
  long long elapsed_us;
} ssl_engine_result;

/* Counters of an engine since ssl_engine_new. */
typedef struct ssl_engine_stats {
  /* Accepted submits. */
  unsigned long long submitted;
  /* Results given: 0, another failure, and -16. */
  unsigned long long completed;
  unsigned long long failed;
  unsigned long long cancelled;
  /* Requests that have their connection (or look their host up) now, and
   * those waiting for a place within the limits. */
  unsigned long long in_flight;
  unsigned long long queued;
  /* TLS handshakes that requests completed, full and resumed. */
  unsigned long long full_handshakes;
  unsigned long long resumed_handshakes;
} ssl_engine_stats;

/* ssl_engine_new: an engine for the handle settings with threads I/O
 * threads (0: one; at most 64). Each submitted request runs on one of them
 * from start to end. Returns null, with an ERROR line, for a null settings,
 * threads out of range, or when memory, threads or descriptors cannot be
 * had. */
QUILLSEC_API hssl_engine ssl_engine_new(hssl_client settings, int threads) QUILLSEC_NOEXCEPT;

/* ssl_engine_set_limits: max_in_flight requests have a connection at once
 * (default 10,000, and never so many that fewer than 64 of the process's
 * descriptors would be left: the limit is cut to that, counted when it is
 * set); max_per_peer of them to one host and port (default 0, no limit;
 * the host as submitted, a numeric address in its canonical form; requests
 * submitted while there is no per-peer limit do not count against one set
 * later); max_queued more wait in first-in first-out queues beyond those
 * limits (default 1,000,000): a submit beyond that fails. 0 keeps a
 * limit's default, a negative value fails. New limits apply to the next
 * request that starts; none that runs is stopped. Returns 0, or -1 with an
 * ERROR line. */
QUILLSEC_API int ssl_engine_set_limits(hssl_engine e, int max_in_flight, int max_per_peer,
                                       int max_queued) QUILLSEC_NOEXCEPT;

/* ssl_engine_submit: queues one request and sets *id (never 0) when id is
 * not null. The request starts at once when the limits allow, else when a
 * place frees up; its deadline runs from now. Returns 0; -1 with an ERROR
 * line for a null e or r, a null or empty host, port 0, a null r->req, a
 * null r->req->buf or r->req->len <= 0, a negative deadline_ms, a full
 * queue (max_queued), an engine being freed, or when memory runs out.
 * A rejected submit gets no result. */
QUILLSEC_API int ssl_engine_submit(hssl_engine e, const ssl_engine_request *r,
                                   unsigned long long *id) QUILLSEC_NOEXCEPT;

/* ssl_engine_cancel: ends request id at once with -16: a queued request
 * never starts; a running one has its connection closed without another
 * byte sent for it. Its result still comes (through poll or the callback).
 * Returns 0 for a queued or running request (its result is then -16), -1
 * for a finished or unknown id. */
QUILLSEC_API int ssl_engine_cancel(hssl_engine e, unsigned long long id) QUILLSEC_NOEXCEPT;

/* ssl_engine_poll: takes up to max finished results into out, waiting at
 * most timeout_ms for the first one (0: not at all; negative: until one
 * comes). Returns how many (0 when none came in time), or -1 for a null e
 * or out, or max <= 0. Each result's body is the caller's. While a callback
 * is set, results go to it and poll finds only those that finished before
 * it was set. */
QUILLSEC_API int ssl_engine_poll(hssl_engine e, ssl_engine_result *out, int max,
                                 int timeout_ms) QUILLSEC_NOEXCEPT;

/* ssl_engine_set_lines: on (1, the default) lets the engine's threads log
 * each request's lines as ssl_client_send_msg would on the calling thread;
 * 0 keeps every line of those threads from the log callback and the default
 * sink, including lines that a result callback's own calls log (each result
 * still carries its result and detail error). For a host whose log callback
 * must not run on threads it does not own, such as an interpreter's. Takes
 * effect for the next line. Returns 0; -1 for a null e. */
QUILLSEC_API int ssl_engine_set_lines(hssl_engine e, int on) QUILLSEC_NOEXCEPT;

/* ssl_engine_set_callback: from now on every result is handed to
 * cb(result, user) on the engine thread that ran the request, instead of
 * to ssl_engine_poll; null goes back to poll. The result is valid during
 * the call only, but its body is the callback's to keep (and release with
 * ssl_free_buffer) or to release. The callback may submit and cancel
 * requests, but must not block for long (it holds up the engine thread's
 * other requests) nor free the engine. Once ssl_engine_set_callback has
 * returned, the callback it replaced is no longer running nor called
 * (unless it is the caller). Returns 0; -1 for a null e. */
QUILLSEC_API int ssl_engine_set_callback(hssl_engine e,
                                         void (*cb)(const ssl_engine_result *r, void *user),
                                         void *user) QUILLSEC_NOEXCEPT;

/* ssl_engine_wait_handle: for the caller's own event loop: an eventfd
 * (Linux) or an event HANDLE (Windows) that is readable, or signalled,
 * while results wait for ssl_engine_poll, and clears once poll has taken
 * them all. Wait on it with epoll, poll, asyncio's add_reader or
 * WaitForMultipleObjects; never read, close or reset it. It belongs to the
 * engine and ends with it. Returns -1 for a null e. */
QUILLSEC_API intptr_t ssl_engine_wait_handle(hssl_engine e) QUILLSEC_NOEXCEPT;

/* ssl_engine_get_stats: copies the engine's counters into *out. Returns 0;
 * -1 for a null argument. */
QUILLSEC_API int ssl_engine_get_stats(hssl_engine e, ssl_engine_stats *out) QUILLSEC_NOEXCEPT;

/* ssl_engine_free: cancels every queued and running request, joins the
 * engine's threads and frees every result not yet taken (no callback is
 * called for them, nor any callback once it has returned). Must not be
 * called from the engine's callback. A null e does nothing. */
QUILLSEC_API void ssl_engine_free(hssl_engine e) QUILLSEC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUILLSEC_H */
