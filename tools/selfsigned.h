// A throw-away self-signed certificate for `quillsec demo`: the library has no
// call that makes certificates, so this one job uses OpenSSL directly.
#pragma once

#include <string>

namespace quillsec::tool {

// Writes an EC P-256 key (key_path, mode 0600) and a certificate for
// CN=localhost valid for one day (cert_path). Throws failure.
void make_self_signed(const std::string &cert_path, const std::string &key_path);

}  // namespace quillsec::tool
