/*
 * Drives the openssl command to make a certificate and keys in a temporary folder, and to read the
 * certificate's names back. Each step goes through openssl_command, which turns a non-zero exit
 * into a gtest failure and a false result, so the steps chained after it are skipped.
 */
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillsec::test {
namespace {

// "subject=/C=..." -> "/C=..."
bool name_field(const std::string &cert, const std::string &which, std::string &name) {
  std::string text;
  if (!openssl_command({"x509", "-in", cert, "-noout", "-nameopt", "compat", "-" + which}, &text)) {
    return false;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The line must start with exactly this: "subject=/C=CN" gives "/C=CN", and another layout is a
  // test failure.
  const std::string prefix = which + "=";
  if (text.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "unexpected name line: " << text;
    return false;
  }
  name = text.substr(prefix.size());
  return true;
}

}  // namespace

bool openssl_command(std::vector<std::string> args, std::string *out) {
  args.insert(args.begin(), "openssl");
  const command_result r = run_command(args);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto &a : args) line += a + " ";
    ADD_FAILURE() << line << "exited with " << r.exit_code << ":\n" << r.out << r.err;
    return false;
  }
  if (out != nullptr) *out = r.out;
  return true;
}

test_pki::test_pki()
    : cert_(dir_.file("cert.pem")),
      key_(dir_.file("key.pem")),
      other_key_(dir_.file("other_key.pem")) {
  // The order matters: the names can be read only after req has written the certificate.
  ok_ = openssl_command({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                         key_, "-out", cert_, "-subj", "/C=CN/O=Quill Test/CN=device.test"}) &&
        name_field(cert_, "subject", subject_) && name_field(cert_, "issuer", issuer_);
}

const std::string &test_pki::other_key_path() {
  if (!other_made_) {
    // Stays false after a failure, so the next call tries again.
    other_made_ = openssl_command(
        {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", other_key_});
  }
  return other_key_;
}

}  // namespace quillsec::test
