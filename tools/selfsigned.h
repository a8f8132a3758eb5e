// Certificates in the tool: a throw-away self-signed one for `quillsec demo`,
// and the pin of a server's. The library has no call that makes or reads
// certificates, so these jobs use OpenSSL directly.
#pragma once

#include <string>

namespace quillsec::tool {

// Writes an EC P-256 key (key_path, mode 0600) and a certificate for
// CN=localhost valid for one day (cert_path). Throws failure.
void make_self_signed(const std::string &cert_path, const std::string &key_path);

// "sha256//BASE64": the SHA-256 of the SubjectPublicKeyInfo of the first
// certificate in a PEM file, as `send --pin` takes it. Throws failure.
std::string certificate_pin(const std::string &cert_path);

// Fails with exit_no_input for a file that cannot be read, and with
// exit_data naming the cause when the PEM files hold no certificate, no
// (unencrypted) key, or a key that does not belong to the certificate.
void check_key_pair(const std::string &cert_path, const std::string &key_path);

}  // namespace quillsec::tool
