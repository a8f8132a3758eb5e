/*
 * Builds a small tree of certificates by running the openssl command, with every file in one
 * temporary folder. The constructor runs make(), which writes the shared configuration, then
 * creates each issuer before what it signs, and last adds an encrypted copy of the client key and
 * a folder of hashed roots. The first command that fails ends the work and leaves ok_ false, so
 * ok() has to be checked before the paths are used. pin_of() stands apart from that run: it takes
 * the path of a certificate and works in a folder of its own.
 */
#include "support/trust_pki.h"

#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace quillsec::test {
namespace {

// Cuts line ends and spaces from the end only, so "ab12\r\n" becomes "ab12". Command output needs
// this before it goes into a file name or a pin.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// One configuration file for every step: its own, so that the system's
// openssl.cnf adds no extensions of its own.
constexpr const char *config = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server_dns]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:device.test,DNS:localhost
[server_ip]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,IP:::1
[server_all]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:device.test,DNS:localhost,IP:127.0.0.1,IP:::1
[server_other]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.test,IP:192.0.2.1
[server_attacker]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:attacker.peer-a.test
[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
)";

// -nodes leaves the private key unencrypted: no command stops to ask for a passphrase, and
// issued() can sign with an issuer's key without giving one.
const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes"};

}  // namespace

trust_pki::trust_pki() {
  ok_ = make();
}

const trust_pki &trust_pki::shared() {
  // Never deleted, so its paths stay valid even for code that runs while statics are destroyed. A
  // failed make() is kept too: later callers get the same object with ok() false and no second
  // attempt.
  static const trust_pki *const pki = new trust_pki;
  return *pki;
}

bool trust_pki::make() {
  const std::string cnf = dir_.file("pki.cnf");
  write_file(cnf, config);

  // A self-signed certificate with a new key.
  auto self_signed = [&](pki_leaf &out, const std::string &name, const std::string &subject,
                         const std::string &section) {
    out.cert = dir_.file(name + ".pem");
    out.key = dir_.file(name + ".key");
    // There is no issuer to append, so the chain file is the certificate itself.
    out.chain = out.cert;
    std::vector<std::string> a = {"req", "-x509", "-config", cnf, "-extensions", section};
    a.insert(a.end(), new_key.begin(), new_key.end());
    a.insert(a.end(), {"-keyout", out.key, "-out", out.cert, "-subj", subject, "-days", "30"});
    return openssl_command(a);
  };
  // A certificate with a new key, issued by issuer; chain = it + issuer.
  auto issued = [&](pki_leaf &out, const std::string &name, const std::string &subject,
                    const std::string &section, const pki_leaf &issuer, const char *days) {
    out.cert = dir_.file(name + ".pem");
    out.key = dir_.file(name + ".key");
    out.chain = dir_.file(name + "_chain.pem");
    const std::string csr = dir_.file(name + ".csr");
    // The request carries only the key and the subject, as [req] names no extensions. They are
    // added at signing, through -extfile and -extensions.
    std::vector<std::string> a = {"req", "-new", "-config", cnf};
    a.insert(a.end(), new_key.begin(), new_key.end());
    a.insert(a.end(), {"-keyout", out.key, "-out", csr, "-subj", subject});
    if (!openssl_command(a)) return false;
    // -days -1 ends the validity a day before it begins: expired now.
    if (!openssl_command({"x509", "-req", "-in", csr, "-CA", issuer.cert, "-CAkey", issuer.key,
                          "-extfile", cnf, "-extensions", section, "-days", days, "-out",
                          out.cert})) {
      return false;
    }
    // TLS wants the server's own certificate first and its issuer after it. For a leaf under the
    // intermediate the root is left out, since the verifying side holds it as its trust anchor.
    write_file(out.chain, read_file(out.cert) + read_file(issuer.cert));
    return true;
  };

  // The order matters: issued() reads the issuer's certificate and key files, so root_ comes
  // before intermediate_, and both before the leaves. The expired and self-signed server
  // certificates use server_all, which holds all the good names, so a refusal comes from the date
  // or the issuer and not from a name mismatch.
  if (!self_signed(root_, "root", "/O=Quill Test/CN=Quill Test Root", "root") ||
      !issued(intermediate_, "intermediate", "/O=Quill Test/CN=Quill Test Intermediate",
              "intermediate", root_, "30") ||
      !self_signed(other_root_, "other_root", "/O=Quill Other/CN=Quill Other Root", "root") ||
      !issued(dns_, "dns", "/O=Quill Test/CN=device.test", "server_dns", intermediate_, "30") ||
      !issued(ip_, "ip", "/O=Quill Test/CN=127.0.0.1", "server_ip", intermediate_, "30") ||
      !issued(expired_, "expired", "/O=Quill Test/CN=device.test", "server_all", intermediate_,
              "-1") ||
      !issued(other_name_, "other_name", "/O=Quill Test/CN=other.test", "server_other",
              intermediate_, "30") ||
      !self_signed(self_signed_, "self_signed", "/O=Quill Test/CN=device.test", "server_all") ||
      !issued(client_, "client", "/O=Quill Test/CN=quill client", "client", intermediate_, "30") ||
      !issued(expired_client_, "expired_client", "/O=Quill Test/CN=quill client", "client",
              intermediate_, "-1") ||
      !issued(stranger_client_, "stranger_client", "/O=Quill Other/CN=quill client", "client",
              other_root_, "30") ||
      !issued(attacker_, "attacker", "/O=Quill Test/CN=attacker.peer-a.test", "server_attacker",
              intermediate_, "30")) {
    return false;
  }

  client_key_enc_ = dir_.file("client_enc.key");
  if (!openssl_command({"pkey", "-in", client_.key, "-aes-128-cbc", "-passout",
                        std::string("pass:") + passphrase(), "-out", client_key_enc_})) {
    return false;
  }

  // The folder layout OpenSSL's lookup by subject hash reads.
  std::string hash;
  if (!openssl_command({"x509", "-in", root_.cert, "-noout", "-subject_hash"}, &hash)) return false;
  root_dir_ = dir_.file("roots");
  std::filesystem::create_directory(root_dir_);
  // OpenSSL looks for the subject hash followed by a sequence number, and 0 is the first
  // certificate with that hash. A line end left in the hash would make the name impossible to
  // find.
  std::filesystem::copy_file(root_.cert, std::filesystem::path(root_dir_) / (trimmed(hash) + ".0"));
  return true;
}

std::string trust_pki::pin_of(const std::string &cert) const {
  // The DER SubjectPublicKeyInfo, its SHA-256, in Base64: all by the
  // openssl command, none by the library.
  temp_dir scratch;
  // A fresh folder for each call, so that calls on the shared instance do not overwrite each
  // other's files.
  const std::string pub = scratch.file("pub.pem"), der = scratch.file("pub.der"),
                    sha = scratch.file("pub.sha");
  std::string b64;
  // Each command reads the file the one before it wrote. -binary gives the 32 raw digest bytes
  // instead of hex text, and -A keeps the Base64 on one line: 44 characters, or 52 with the
  // "sha256//" prefix.
  if (!openssl_command({"x509", "-in", cert, "-noout", "-pubkey", "-out", pub}) ||
      !openssl_command({"pkey", "-pubin", "-in", pub, "-outform", "DER", "-out", der}) ||
      !openssl_command({"dgst", "-sha256", "-binary", "-out", sha, der}) ||
      !openssl_command({"base64", "-A", "-in", sha}, &b64)) {
    return "";
  }
  return "sha256//" + trimmed(b64);
}

}  // namespace quillsec::test
