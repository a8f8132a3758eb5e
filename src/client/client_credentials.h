// Reading what a client handle's setters are given: trust stores, public
// key pins and client certificates. Each function checks its input fully,
// so that a setter fails at once rather than at the first request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/ssl_client.h"

namespace quillsec {

// A trust store with the certificates of ca_file (PEM, one or more) and a
// lookup in ca_dir (OpenSSL's hashed folder); either may be null. Null with
// the reason in why when the file cannot be read or holds no certificate,
// or ca_dir is not a folder.
std::shared_ptr<X509_STORE> load_trust_store(const char *ca_file, const char *ca_dir,
                                             std::string &why) noexcept;

// Parses "sha256//BASE64[;sha256//BASE64...]" (each BASE64 the 44-character
// encoding of 32 bytes). False on anything else.
bool parse_pins(const char *text, std::vector<spki_pin> &out) noexcept;

// SHA-256 of the certificate's SubjectPublicKeyInfo; false when it cannot be
// computed.
bool spki_sha256(X509 *cert, spki_pin &out) noexcept;

// The certificate of cert_file (PEM; certificates after the first are its
// chain) with the private key of key_file (PEM, encrypted ones under
// passphrase; null key_file: the key is in cert_file). Null with the reason
// in why when a file cannot be read or the key is not the certificate's.
std::shared_ptr<const client_identity> load_identity(const char *cert_file, const char *key_file,
                                                     const char *passphrase,
                                                     std::string &why) noexcept;

}  // namespace quillsec
