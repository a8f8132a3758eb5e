// The TLS layer's trust pieces on their own: pin text, public-key digests
// against the openssl command's, trust stores, client certificates, version
// bounds and peer names. Handshakes with them are in verify_test.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "support/trust_pki.h"
#include "tls/trust.h"

namespace quillsec::test {
namespace {

using tls::verify_level;

// Hands out the one PKI object that the tests share. Tests that use its files assert ok() first,
// because without them the later failures would point at the wrong cause.
const trust_pki &pki() {
  return trust_pki::shared();
}

// Returns null both when the file cannot be opened and when it holds no PEM certificate, so
// callers assert on the result before using it. The BIO is freed on return; the certificate
// belongs to the caller.
ossl_unique<X509> read_cert(const std::string &path) {
  ossl_unique<BIO> bio(BIO_new_file(path.c_str(), "r"));
  if (bio == nullptr) return nullptr;
  return ossl_unique<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// 32 zero bytes and 32 0xFF bytes, in canonical Base64.
const std::string zeros = "sha256//" + std::string(43, 'A') + "=";
// 32 bytes are 256 bits: 42 characters carry 252 of them, and the last four one bits, padded with
// two zero bits, give 111100 = 60, which Base64 writes as '8'.
const std::string ones = "sha256//" + std::string(42, '/') + "8=";
// 42 Base64 characters of zero bits, then the last two of a pin's text.
std::string zeros_then(const char *last2) {
  // With "B=" the last character is 000001: its upper four bits complete the 32 bytes and the
  // lowest bit is left over, so the text is not canonical. With "==" only 252 bits remain, which
  // is 31 whole bytes.
  return "sha256//" + std::string(42, 'A') + last2;
}

TEST(PinSet, AcceptsWellFormedListsOnly) {
  struct {
    // substr(8) in the rows below cuts off "sha256//", which is eight characters long.
    std::string text;
    bool ok;
    // Entries expected after an accepted parse; a refused row's value is not read. A repeated pin
    // counts again, so zeros, ones, zeros gives 3.
    std::size_t size;
  } cases[] = {
      {"", true, 0},
      {zeros, true, 1},
      {zeros + ";" + ones, true, 2},
      {zeros + ";" + ones + ";" + zeros, true, 3},
      {zeros + ";", false, 0},                        // empty last entry
      {";" + zeros, false, 0},                        // empty first entry
      {zeros + ";;" + ones, false, 0},                // empty middle entry
      {zeros + "; " + ones, false, 0},                // space
      {" " + zeros, false, 0},                        // leading space
      {"SHA256//" + zeros.substr(8), false, 0},       // prefix is lowercase
      {"sha1//" + zeros.substr(8), false, 0},         // other algorithm
      {zeros.substr(8), false, 0},                    // no prefix
      {zeros.substr(0, zeros.size() - 1), false, 0},  // padding missing
      {zeros + "A", false, 0},                        // too long
      {zeros_then("B="), false, 0},                   // stray low bits
      {zeros_then("=="), false, 0},                   // 31 bytes
      {zeros_then("*="), false, 0},                   // not Base64
      {zeros_then("\n="), false, 0},                  // line break
  };
  for (const auto &c : cases) {
    tls::pin_set pins;
    // Starting from one pin tells the outcomes apart: a refused text must leave 1, and an accepted
    // one must replace the set rather than add to it, so the two-pin row ends at 2, not 3.
    ASSERT_TRUE(pins.parse(ones));
    EXPECT_EQ(pins.parse(c.text), c.ok) << c.text;
    // A refused text leaves the set as it was.
    EXPECT_EQ(pins.size(), c.ok ? c.size : 1u) << c.text;
  }
}

TEST(PinSet, MatchesTheKeyDigestTheOpensslCommandComputes) {
  ASSERT_TRUE(pki().ok());
  const std::string dns_pin = pki().pin_of(pki().dns_leaf().cert);
  const std::string ip_pin = pki().pin_of(pki().ip_leaf().cert);
  ASSERT_FALSE(dns_pin.empty());
  ossl_unique<X509> dns = read_cert(pki().dns_leaf().cert);
  ossl_unique<X509> ip = read_cert(pki().ip_leaf().cert);
  ASSERT_NE(dns, nullptr);
  ASSERT_NE(ip, nullptr);

  tls::pin_set only_dns;
  ASSERT_TRUE(only_dns.parse(dns_pin));
  EXPECT_TRUE(only_dns.matches(dns.get()));
  EXPECT_FALSE(only_dns.matches(ip.get()));
  // A missing certificate counts as no match.
  EXPECT_FALSE(only_dns.matches(nullptr));

  tls::pin_set either;
  // The matching pin stands second, so the search has to go past the first entry. If pin_of had
  // returned nothing for ip_pin, the text would end in a semicolon and this parse would fail.
  ASSERT_TRUE(either.parse(zeros + ";" + ip_pin));
  EXPECT_TRUE(either.matches(ip.get()));
  EXPECT_FALSE(either.matches(dns.get()));

  // A set that was never filled matches nothing. It does not mean "no restriction", so a caller
  // for whom pins are optional has to test for that case itself.
  tls::pin_set none;
  EXPECT_FALSE(none.matches(dns.get()));
  EXPECT_FALSE(none.matches_peer(nullptr));
}

// The system's text for a file that does not exist: ENOENT on POSIX systems
// and ERROR_FILE_NOT_FOUND on Windows are both 2.
std::string no_such_file() {
  char text[256];
  // The result becomes a std::string before the local buffer goes out of scope.
  return platform::error_text(2, text, sizeof text);
}

TEST(TrustStore, LoadsFilesAndFoldersAndRefusesWhatCannotBeRead) {
  ASSERT_TRUE(pki().ok());
  const std::string missing = pki().dir().file("no-such-file.pem");
  struct {
    const char *what;
    // These pointers are borrowed: missing has to outlive the table, and root_cert and root_dir
    // return references to strings held by the shared PKI. A null skips that source, but one of
    // the two must be given, and when both are given both must load.
    const char *file;
    const char *dir;
    bool ok;
  } cases[] = {
      {"file", pki().root_cert().c_str(), nullptr, true},
      {"folder", nullptr, pki().root_dir().c_str(), true},
      {"both", pki().root_cert().c_str(), pki().root_dir().c_str(), true},
      {"neither", nullptr, nullptr, false},
      {"missing file", missing.c_str(), nullptr, false},
      {"file without certificates", pki().dns_leaf().key.c_str(), nullptr, false},
      {"missing folder", nullptr, missing.c_str(), false},
      {"a file as folder", nullptr, pki().root_cert().c_str(), false},
      {"good file, missing folder", pki().root_cert().c_str(), missing.c_str(), false},
  };
  for (const auto &c : cases) {
    tls::trust_store store;
    // Null means success; otherwise the result is the reason as text.
    const char *why = store.load(c.file, c.dir);
    EXPECT_EQ(why == nullptr, c.ok) << c.what << ": " << (why ? why : "");
    EXPECT_EQ(store.loaded(), c.ok) << c.what;
    // OpenSSL's error queue belongs to the thread, and SSL_get_error looks at it, so an entry left
    // here could make a later, unrelated TLS call look failed.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what << ": the error queue is left empty";
  }

  // A failed load keeps the store that was there.
  tls::trust_store store;
  ASSERT_EQ(store.load(pki().root_cert().c_str(), nullptr), nullptr);
  // Kept only to compare addresses: the same pointer after the failed load shows that the store
  // was not swapped.
  X509_STORE *before = store.native();
  EXPECT_NE(store.load(missing.c_str(), nullptr), nullptr);
  EXPECT_EQ(store.native(), before);

  // The reason names the file, with the system's words when it refused it.
  EXPECT_EQ(std::string(store.load(missing.c_str(), nullptr)), missing + ": " + no_such_file());
  // This file opens without trouble but holds only a key, so the reason cannot come from the
  // system and has its own wording.
  const std::string &key = pki().dns_leaf().key;
  EXPECT_EQ(std::string(store.load(key.c_str(), nullptr)),
            key + ": no PEM certificate in the file");
}

TEST(ClientIdentity, ChecksTheKeyAndThePassphraseAtLoadTime) {
  ASSERT_TRUE(pki().ok());
  const pki_leaf &client = pki().client();
  const std::string missing = pki().dir().file("no-such-file.pem");
  struct {
    const char *what;
    std::string cert, key;
    // Null means no passphrase. An encrypted key must then be refused outright: OpenSSL's default
    // callback would ask on the terminal and could stall the test run.
    const char *pass;
    bool ok;
  } cases[] = {
      {"plain key", client.cert, client.key, nullptr, true},
      {"plain key, passphrase unused", client.cert, client.key, "ignored", true},
      {"encrypted key", client.cert, pki().client_key_encrypted(), trust_pki::passphrase(), true},
      {"chain file", client.chain, client.key, nullptr, true},
      {"encrypted key, no passphrase", client.cert, pki().client_key_encrypted(), nullptr, false},
      {"encrypted key, wrong passphrase", client.cert, pki().client_key_encrypted(), "wrong",
       false},
      {"key of another certificate", client.cert, pki().dns_leaf().key, nullptr, false},
      {"missing certificate", missing, client.key, nullptr, false},
      {"missing key", client.cert, missing, nullptr, false},
      {"key file as certificate", client.key, client.key, nullptr, false},
  };
  for (const auto &c : cases) {
    tls::client_identity id;
    const char *why = id.load(c.cert.c_str(), c.key.c_str(), c.pass);
    EXPECT_EQ(why == nullptr, c.ok) << c.what << ": " << (why ? why : "");
    EXPECT_EQ(id.loaded(), c.ok) << c.what;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what << ": the error queue is left empty";
  }
  tls::client_identity id;
  // Both files load here and only the pairing fails, so the reason names neither of them.
  EXPECT_STREQ(id.load(client.cert.c_str(), pki().dns_leaf().key.c_str(), nullptr),
               "the key does not belong to the certificate");
  EXPECT_EQ(std::string(id.load(missing.c_str(), client.key.c_str(), nullptr)),
            missing + ": " + no_such_file());
  EXPECT_EQ(std::string(id.load(client.cert.c_str(), missing.c_str(), nullptr)),
            missing + ": " + no_such_file());
  EXPECT_EQ(std::string(id.load(client.key.c_str(), client.key.c_str(), nullptr)),
            client.key + ": no PEM certificate in the file");
  // The reason names the key file but does not repeat the passphrase.
  EXPECT_EQ(
      std::string(id.load(client.cert.c_str(), pki().client_key_encrypted().c_str(), "wrong")),
      pki().client_key_encrypted() + ": no PEM private key that this passphrase opens");
}

TEST(TlsVersions, OnlyTls12And13InOrder) {
  struct {
    // Protocol numbers as TLS sends them: 0x0303 is TLS 1.2, 0x0304 is TLS 1.3 and 0x0302 is TLS
    // 1.1. OpenSSL itself reads 0 as "no bound", but here it is refused on either side.
    int min, max;
    bool ok;
  } cases[] = {
      {0x0303, 0x0303, true},  {0x0303, 0x0304, true},  {0x0304, 0x0304, true},
      {0x0304, 0x0303, false}, {0x0302, 0x0303, false}, {0x0303, 0x0305, false},
      {0, 0x0304, false},      {0x0303, 0, false},      {-1, 0x0303, false},
  };
  // All rows share this context, so an accepted row has to overwrite the bounds set by the one
  // before it.
  ossl_unique<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_NE(ctx, nullptr);
  for (const auto &c : cases) {
    EXPECT_EQ(tls::valid_tls_versions(c.min, c.max), c.ok) << c.min << " " << c.max;
    EXPECT_EQ(tls::set_tls_versions(ctx.get(), c.min, c.max), c.ok) << c.min << " " << c.max;
    if (c.ok) {
      EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), c.min);
      EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), c.max);
    }
  }
}

TEST(PeerName, AddressesAreToldFromNamesAndOnlyNamesGoOutAsSni) {
  struct {
    const char *name;
    // Not being an address does not make a text a name: "1.2.3" and "fe80::1%eth0" are both false
    // here, yet only the first is usable.
    bool ip;
    bool usable;
  } cases[] = {
      {"127.0.0.1", true, true},   {"::1", true, true},
      {"2001:db8::5", true, true}, {"device.test", false, true},
      {"localhost", false, true},  {"fe80::1%eth0", false, false},  // zone: no address
      {"1.2.3", false, true},                                       // not an address: a name
      {"", false, false},
  };
  ossl_unique<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_NE(ctx, nullptr);
  for (const auto &c : cases) {
    EXPECT_EQ(tls::is_ip_literal(c.name), c.ip) << c.name;
    // A new session for each name, so that no server name carries over from the previous row.
    ossl_unique<SSL> ssl(SSL_new(ctx.get()));
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(tls::set_peer_name(ssl.get(), c.name, verify_level::name) == nullptr, c.usable)
        << c.name;
    const char *sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    // The SNI extension carries host names only, so a usable address is accepted without one, and
    // a refused name must not leave one behind either.
    if (c.usable && !c.ip) {
      EXPECT_STREQ(sni, c.name);
    } else {
      EXPECT_EQ(sni, nullptr) << c.name;
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

TEST(VerifyLevel, OnlyZeroOneTwo) {
  EXPECT_EQ(tls::to_verify_level(0), verify_level::none);
  EXPECT_EQ(tls::to_verify_level(1), verify_level::chain);
  EXPECT_EQ(tls::to_verify_level(2), verify_level::name);
  // No level is a different answer from verify_level::none: 0 yields a level that switches
  // checking off, while an unknown number yields nothing.
  EXPECT_FALSE(tls::to_verify_level(3));
  EXPECT_FALSE(tls::to_verify_level(-1));
  // verify_test expects these same words in the log line after "certificate verify failed: ", so a
  // change of wording shows up in both places.
  EXPECT_STREQ(tls::verify_text(X509_V_ERR_CERT_HAS_EXPIRED), "certificate has expired");
  EXPECT_STREQ(tls::verify_text(X509_V_ERR_IP_ADDRESS_MISMATCH), "IP address mismatch");
}

}  // namespace
}  // namespace quillsec::test
