// A private PKI for tests of verified TLS, made with the openssl command
// line in a fresh temporary folder: a root CA, an intermediate CA under it,
// server certificates issued by the intermediate (each with a chain file:
// the certificate, then the intermediate), a client certificate, a
// self-signed server certificate and an unrelated second root. All keys are
// EC P-256, so that making them is quick.
#pragma once

#include <string>

#include "support/run_command.h"

namespace quillsec::test {

// A certificate with its key; chain is the file a server presents (the
// certificate followed by the intermediate; the certificate alone when it
// is self-signed).
struct pki_leaf {
  std::string cert, key, chain;
};

class trust_pki {
 public:
  // Makes every file; a failure is a test failure, and ok() tells.
  trust_pki();
  trust_pki(const trust_pki &) = delete;
  trust_pki &operator=(const trust_pki &) = delete;

  // One instance per test program, made on first use and kept until the
  // program ends (the files take a moment to make).
  static const trust_pki &shared();

  bool ok() const { return ok_; }

  // The trust anchor, as a PEM file and as a folder holding it under its
  // subject hash ("<hash>.0").
  const std::string &root_cert() const { return root_.cert; }
  const std::string &root_dir() const { return root_dir_; }
  const std::string &intermediate_cert() const { return intermediate_.cert; }
  // A root that issued none of the certificates here.
  const std::string &other_root_cert() const { return other_root_.cert; }

  // Server certificates:
  // DNS names device.test and localhost;
  const pki_leaf &dns_leaf() const { return dns_; }
  // IP addresses 127.0.0.1 and ::1 only;
  const pki_leaf &ip_leaf() const { return ip_; }
  // device.test, localhost, 127.0.0.1 and ::1, but expired;
  const pki_leaf &expired_leaf() const { return expired_; }
  // DNS name other.test and IP address 192.0.2.1;
  const pki_leaf &other_name_leaf() const { return other_name_; }
  // device.test, localhost, 127.0.0.1 and ::1, self-signed.
  const pki_leaf &self_signed_leaf() const { return self_signed_; }
  // DNS name attacker.peer-a.test only: a subdomain of a peer's name.
  const pki_leaf &attacker_leaf() const { return attacker_; }

  // A client certificate (CN "quill client", for client authentication)
  // issued by the intermediate; its key also encrypted under passphrase().
  const pki_leaf &client() const { return client_; }
  // Client certificates that a server trusting the root refuses: one
  // expired, and one issued by the unrelated root.
  const pki_leaf &expired_client() const { return expired_client_; }
  const pki_leaf &stranger_client() const { return stranger_client_; }
  const std::string &client_key_encrypted() const { return client_key_enc_; }
  static const char *passphrase() { return "quill-pass"; }

  // The pin of a certificate's key, "sha256//BASE64", computed with the
  // openssl command ("" and a test failure when that fails).
  std::string pin_of(const std::string &cert) const;

  const temp_dir &dir() const { return dir_; }

 private:
  bool make();

  temp_dir dir_;
  bool ok_ = false;
  pki_leaf root_, intermediate_, other_root_;
  pki_leaf dns_, ip_, expired_, other_name_, self_signed_, client_;
  pki_leaf expired_client_, stranger_client_, attacker_;
  std::string root_dir_, client_key_enc_;
};

}  // namespace quillsec::test
