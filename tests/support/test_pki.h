// Certificates and keys for TLS tests, made with the openssl command line in
// a fresh temporary folder that is removed on destruction: a self-signed
// RSA-2048 certificate with its key, and (made on first use) a second,
// unrelated RSA-2048 key for mismatch tests.
#pragma once

#include <string>
#include <vector>

#include "support/run_command.h"

namespace quillsec::test {

// Runs the openssl command with args; a failure (exit status other than 0)
// is a test failure and gives false. out receives standard output.
bool openssl_command(std::vector<std::string> args, std::string *out = nullptr);

class test_pki {
 public:
  // A failure to make the files is reported as a test failure; ok() tells.
  test_pki();
  test_pki(const test_pki &) = delete;
  test_pki &operator=(const test_pki &) = delete;

  bool ok() const { return ok_; }
  const temp_dir &dir() const { return dir_; }
  const std::string &cert_path() const { return cert_; }
  const std::string &key_path() const { return key_; }
  // A key that does not belong to the certificate.
  const std::string &other_key_path();

  // The certificate's names in OpenSSL's one-line form, as the openssl
  // command prints them ("/C=CN/O=Quill Test/CN=device.test").
  const std::string &subject() const { return subject_; }
  const std::string &issuer() const { return issuer_; }

 private:
  temp_dir dir_;
  bool ok_ = false;
  bool other_made_ = false;
  std::string cert_, key_, other_key_, subject_, issuer_;
};

}  // namespace quillsec::test
