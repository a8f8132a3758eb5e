// quillsec send: requests through a client handle: one (ssl_client_send_msg),
// or --count of them through an engine of the handle (ssl_engine_*), with
// --concurrency of them in flight at once on --threads I/O threads.
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "quillsec.h"
#include "report.h"

namespace quillsec::tool {

// The option names here are the keys that run_send and make_handle look up, so a rename has to be
// made in both places. Defaults in the help texts, such as 5000 for the time-out and 1.2 for
// --tls-max, are written again in the code that reads the options and must be changed together.
// run_send takes positional 0 and 1 without a test, so HOST and PORT must be present by then.
const command_def send_def{
    "send",
    "[options] HOST PORT",
    "send framed requests and print the reply",
    "Connects to HOST (a DNS name or a numeric IPv4 or IPv6 address) at PORT,\n"
    "plain or over TLS, sends one frame through a client handle and waits for\n"
    "one reply frame. On success only the reply body is written, to standard\n"
    "output (or --out); -v adds a \"reply:\" line with its length, tranlen and\n"
    "time on standard error. The body comes from --body, --body-file or standard\n"
    "input. A failure prints one line naming its cause, e.g.\n"
    "  quillsec send: 127.0.0.1:9: TCP connection failed: Connection refused\n"
    "\n"
    "TLS is TLS 1.2 (up to 1.3 with --tls-max 1.3), and the server is verified:\n"
    "its certificate chain against the system's trust store, or --cafile or\n"
    "--capath, and its name (HOST, or --peer-name); --verify chooses what is\n"
    "checked. -k (--insecure) turns verification off. --pin names the server's\n"
    "key; pins are checked at every level, and without --cafile or --capath a pin\n"
    "is the trust by itself (the chain is not checked), so a device with a\n"
    "self-signed certificate can be pinned (`quillsec serve --tls` prints its\n"
    "pin). Sessions are resumed between requests unless --no-reuse. -v shows\n"
    "the TLS version, the cipher, whether the session was resumed, the server's\n"
    "subject and what was verified (verify=off, verify=chain or verify=name,\n"
    "with the result).\n"
    "\n"
    "--json prints one JSON object per request on standard output instead of the\n"
    "reply body (which then goes only to --out), and nothing else without -v,\n"
    "with the keys result, result_text, detail ([code, ssl_error, sys_error]),\n"
    "cmd, tranlen, request_len, reply_len, ms, tls_version, cipher, resumed,\n"
    "verified (whether the server was verified or pinned) and verify_level (0\n"
    "off, 1 chain, 2 chain and name), and reason on failure.\n"
    "\n"
    "--count N sends N requests through an engine of the handle, --concurrency C\n"
    "of them in flight at once on --threads T I/O threads (a request waiting for\n"
    "its reply holds a socket, not a thread), and prints on standard output the\n"
    "requests that succeeded and failed, requests/s, the p50, p99 and largest\n"
    "latency (submit to result) and the full and resumed handshakes, then one\n"
    "\"failed:\" line per result that requests failed with (reply bodies are\n"
    "not written). When C requests need more descriptors than the soft limit\n"
    "allows, the tool raises it up to the hard limit and says so.\n"
    "\n"
    "exit status: 0 success; otherwise the library's result negated (of the\n"
    "first failed request):\n"
    "  1 bad argument   2 connect or TLS handshake failed\n"
    "  3 send failed    5 out of memory  6 receive failed, timed out or peer closed\n"
    "  10 request encoding failed  11 reply decoding failed\n"
    "  12 bad reply header or reply larger than --max-reply\n"
    "  13 --deadline passed  14 server verification failed  15 no pin matched\n"
    "and 64 for a bad command line, 65 for bad data in an input file (a CA or\n"
    "certificate file that is not one, a key that does not belong to --cert),\n"
    "66 for an input file that cannot be read, 68 for a HOST that does not\n"
    "resolve (\"could not resolve host HOST: <the resolver's reason>\").",
    {
        {"body", 'b', "TEXT", "request body"},
        {"body-file", 'f', "FILE", "read the request body from FILE (\"-\": standard input)"},
        {"out", 'o', "FILE", "write the reply body to FILE instead of standard output"},
        {"tls", 's', nullptr, "use TLS"},
        {"mode", 'm', "N", "0 plain (default), 1 AES-128-CBC; other values plain, key required"},
        {"cmd", 'c', "N", "command number (default 0)"},
        {"tranlen", 't', "N", "tranlen argument: the header carries body length - N (default 0)"},
        {"timeout", 'T', "MS",
         "time-out in milliseconds for connecting and each wait (default 5000)"},
        {"deadline", 0, "MS", "bound of each whole request in milliseconds (default: none)"},
        {"max-reply", 0, "BYTES", "largest reply body accepted (default 1048576)"},
        {"cafile", 0, "FILE", "with --tls: verify the server against the PEM CA certificates"},
        {"capath", 0, "DIR", "with --tls: verify the server against a hashed CA folder"},
        {"insecure", 'k', nullptr,
         "with --tls: do not verify the server's certificate (pins are still checked)"},
        {"verify", 0, "WHAT",
         "with --tls: none, chain, or name (the chain and the server's name; the default)"},
        {"peer-name", 0, "NAME",
         "with --tls: the DNS name or IP address the server's certificate must carry "
         "(default: HOST)"},
        {"pin", 0, "PINS",
         "with --tls: sha256//BASE64[;sha256//BASE64...], the SHA-256 of the server's public "
         "key (SubjectPublicKeyInfo)"},
        {"cert", 0, "FILE", "with --tls: PEM client certificate for servers that ask for one"},
        {"cert-key", 0, "FILE", "PEM private key of --cert (default: in the --cert file)"},
        {"tls-max", 0, "VERSION", "with --tls: highest TLS version, 1.2 (default) or 1.3"},
        {"no-reuse", 0, nullptr, "with --tls: a full handshake for every request"},
        {"count", 'n', "N", "send N requests (default 1)"},
        {"concurrency", 'C', "C",
         "with --count: C requests in flight at once (default 1, at most 100000)"},
        {"threads", 0, "T", "with --count: T I/O threads of the engine (default 1, at most 64)"},
        {"json", 'j', nullptr,
         "print one JSON object per request on standard output instead of the reply body"},
        {"quiet", 'q', nullptr, "no \"reply:\" line, also with -v (failures are still shown)"},
        key_file_option,
        key_env_option,
    },
    2,
    2,
};

namespace {

// Frees the client handle on normal return and when fail throws. Other code borrows the raw handle
// through request_setup, so the owning pointer has to outlive it.
struct handle_deleter {
  void operator()(hssl_client c) const { ssl_client_free(c); }
};
using handle_ptr = std::unique_ptr<hssl_client_st, handle_deleter>;

// A setter's -1 for a value on the command line: the option and the
// library's reason.
void check_setter(int rc, const std::string &option) {
  // The library's text is copied into a string first, because fail needs it after the failing
  // setter has returned. An empty text still gives a complete message.
  if (rc != 0) {
    const std::string why = ssl_last_error_text();
    fail(exit_usage, option + (why.empty() ? std::string(" is not accepted") : ": " + why));
  }
}

// A setter's -1 for a file that could be read: what is in it is wrong.
void check_file_setter(int rc, const std::string &what) {
  if (rc != 0) {
    const std::string why = ssl_last_error_text();
    fail(exit_data, what + (why.empty() ? std::string() : ": " + why));
  }
}

// nullptr for a value without a case tells take_tls_info that there is no TLS session to describe.
const char *tls_version_name(int v) {
  switch (v) {
    case 0x0303:
      return "TLSv1.2";
    case 0x0304:
      return "TLSv1.3";
    default:
      return nullptr;
  }
}

// Levels other than 0 and 1 read as "name"; make_handle sets nothing outside 0 to 2.
const char *verify_level_name(int level) {
  return level == 0 ? "off" : level == 1 ? "chain" : "name";
}

// A certificate name with an empty label (".example.test", "a..b", ".")
// would let the name check match names it does not name; one trailing dot
// is the root and is fine.
void check_peer_name(const std::string &name, const std::string &option) {
  // Works on a copy so that the message quotes the name as typed. "a.test." loses its dot and
  // passes; "a.test.." still ends in a dot and is refused; "." is too short to be stripped and is
  // refused by its first character.
  std::string n = name;
  if (n.size() > 1 && n.back() == '.') n.pop_back();
  if (n.empty() || n.front() == '.' || n.back() == '.' || n.find("..") != std::string::npos) {
    fail(exit_usage, option + " '" + name +
                         "' is not a host name: it has an empty label (a leading dot, two dots "
                         "in a row, or only a dot)");
  }
}

// Filled in by make_handle and read later when an outcome is labelled as verified or not.
struct verify_settings {
  int level = 0;        // what the handle verifies: 0 off, 1 chain, 2 chain and name
  bool pinned = false;  // pins are checked too
};

// The handle with the command line's settings.
handle_ptr make_handle(const args &a, bool tls, const std::string &host, verify_settings &v) {
  // Conflicts between options are refused before the handle exists. The settings are then applied
  // one by one, and the first that the library rejects ends the command; the caller also gets the
  // verification level and pin flag through v.
  static const char *const tls_only[] = {"cafile", "capath",   "verify",  "peer-name", "pin",
                                         "cert",   "cert-key", "tls-max", "no-reuse",  "insecure"};
  // Without this, an option such as --pin on a plain connection would be accepted and have no
  // effect, while the user believes that the server is checked.
  if (!tls) {
    for (const char *o : tls_only) {
      if (a.has(o)) fail(exit_usage, std::string("--") + o + " needs --tls");
    }
  }
  const bool has_ca = a.has("cafile") || a.has("capath");
  // Options that ask for chain or name checks contradict -k. --pin is left out of this list
  // because pins are checked even at level 0.
  if (a.has("insecure")) {
    for (const char *o : {"cafile", "capath", "verify"}) {
      if (a.has(o))
        fail(exit_usage, std::string("-k turns verification off; --") + o + " has no use with it");
    }
  }
  if (a.has("cert-key") && !a.has("cert")) fail(exit_usage, "--cert-key needs --cert");
  // HOST is the name to verify unless --peer-name replaces it, so whichever applies is tested, and
  // the message names the one that the user has to correct.
  if (tls)
    check_peer_name(a.value("peer-name").value_or(host),
                    a.has("peer-name") ? "--peer-name" : "HOST");
  // Verified by default; a pin without a trust store is the trust itself.
  v.pinned = a.has("pin");
  // A bare command gives 2, -k gives 0, --pin alone gives 0, and --pin with --cafile gives 2.
  v.level = a.has("insecure") || (v.pinned && !has_ca) ? 0 : 2;
  // An explicit --verify replaces the level derived above, so --pin with --verify chain gives 1
  // even without a CA option. -1 stands for an unknown word and does not get past the next test.
  if (auto text = a.value("verify")) {
    v.level = *text == "none" ? 0 : *text == "chain" ? 1 : *text == "name" ? 2 : -1;
    if (v.level < 0) fail(exit_usage, "--verify must be none, chain or name, not '" + *text + "'");
  }

  handle_ptr c(ssl_client_new());
  if (!c) fail(exit_software, "out of memory for a client handle");
  if (has_ca) {
    const std::string file = a.value("cafile").value_or("");
    const std::string dir = a.value("capath").value_or("");
    // Readability is tested first, so that a failure of the setter is about the contents and can
    // be reported as bad data, not as a missing file.
    if (!file.empty()) require_readable("the CA certificates", file);
    if (!dir.empty()) require_readable("the CA folder", dir);
    check_file_setter(ssl_client_set_ca(c.get(), file.empty() ? nullptr : file.c_str(),
                                        dir.empty() ? nullptr : dir.c_str()),
                      "cannot use the CA certificates in " +
                          (file.empty() ? dir : file + (dir.empty() ? "" : " or " + dir)));
  }
  check_setter(ssl_client_set_verify(c.get(), v.level), "--verify");
  if (auto n = a.value("peer-name")) {
    check_setter(ssl_client_set_peer_name(c.get(), n->c_str()), "--peer-name " + *n);
  }
  if (auto p = a.value("pin")) check_setter(ssl_client_set_pins(c.get(), p->c_str()), "--pin");
  if (auto cert = a.value("cert")) {
    const std::string key = a.value("cert-key").value_or("");
    // As with the CA files, access problems are sorted out before the setter runs. With no
    // --cert-key a null key path is passed, and the key is expected in the certificate file.
    require_readable("the client certificate", *cert);
    if (!key.empty()) require_readable("the client key", key);
    check_file_setter(
        ssl_client_set_cert(c.get(), cert->c_str(), key.empty() ? nullptr : key.c_str(), nullptr),
        "cannot use the client certificate " + *cert + (key.empty() ? "" : " with the key " + key));
  }
  if (tls) {
    // The tool's own default is TLS 1.2 only; the handle's is 1.2 to 1.3.
    const std::string m = a.value("tls-max").value_or("1.2");
    if (m != "1.2" && m != "1.3") fail(exit_usage, "--tls-max must be 1.2 or 1.3, not " + m);
    // The lowest version stays at TLS 1.2 (0x0303) in both cases; --tls-max moves just the upper
    // end.
    check_setter(ssl_client_set_tls_versions(c.get(), 0x0303, m == "1.3" ? 0x0304 : 0x0303),
                 "--tls-max " + m);
  }
  if (a.has("no-reuse")) check_setter(ssl_client_set_session_reuse(c.get(), 0), "--no-reuse");
  if (a.has("deadline")) {
    const int ms = static_cast<int>(a.integer("deadline", 0, 1, INT_MAX));
    check_setter(ssl_client_set_deadline_ms(c.get(), ms), "--deadline");
  }
  return c;
}

// What stays the same for all requests of one run. handle, body and key are borrowed from
// run_send's locals, which outlive it. With --count the engine threads read this struct without a
// lock, so it must not change once requests are running.
struct request_setup {
  hssl_client handle;
  std::string host;
  unsigned int port;
  unsigned int cmd;
  int tranlen, mode, timeout, max_reply;
  bool tls;
  verify_settings verify;
  bool json;
  const bytes *body;
  const aes_key *key;
};

// The TLS facts of a request from the handle's last info for this thread.
void take_tls_info(const request_setup &s, int rc, request_outcome &o) {
  // The level the library held this request's peer to; the one set if it
  // tells nothing.
  o.verify_level = s.verify.level;
  // The info is kept per thread, so this has to run on the thread that made the request, before
  // that thread starts another one with the handle.
  ssl_client_info info{};
  if (ssl_client_get_last_info(s.handle, &info) == 0) {
    const char *v = tls_version_name(info.tls_version);
    if (v != nullptr) {
      o.has_tls_info = true;
      o.tls_version = v;
      o.cipher = info.cipher;
      o.resumed = info.resumed != 0;
      o.peer_subject = info.peer_subject;
      o.verify_level = info.verify_level;
    }
    o.verify_result = static_cast<int>(info.verify_result);
  }
  o.pinned = s.verify.pinned;
  // A matched pin counts as verification by itself: level 0 with pins gives true on success. A
  // failed request is not reported as verified at any level.
  o.verified = rc == 0 && (o.verify_level > 0 || o.pinned);
}

// One request on the calling thread; reply receives the body.
request_outcome send_one(const request_setup &s, bytes &reply) {
  // The buffer keeps its full --max-reply size after the call; the number of valid bytes is in
  // reply_len.
  reply.resize(static_cast<std::size_t>(s.max_reply));
  // ssl_msg uses one non-const data pointer for requests and replies, hence the cast. The body is
  // shared by all requests, so nothing may write through it.
  ssl_msg req{s.cmd, const_cast<unsigned char *>(s.body->data()), static_cast<int>(s.body->size()),
              s.tranlen};
  ssl_msg rsp{s.cmd, reply.data(), s.max_reply, 0};
  // Placed directly before the call, so that a detail error left by an earlier library call is not
  // taken for this request's.
  clear_detail_error();
  const auto start = std::chrono::steady_clock::now();
  const int rc = ssl_client_send_msg(s.handle, s.host.c_str(), s.port, &req, &rsp, s.key->c_str(),
                                     s.tls ? 1 : 0, s.mode, s.timeout);
  request_outcome o;
  o.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  o.result = rc;
  // Copied at once, because the functions below call into the library again.
  if (rc != 0) o.library_reason = ssl_last_error_text();
  take_detail_error(o);
  // rsp.cmd was set to the request's command above, so that value remains when no reply header
  // arrives.
  o.cmd = rsp.cmd;
  o.request_len = req.len;
  // -12 means a bad header or a body that is too large. Its lengths are kept because print_failure
  // uses them to tell the two apart; other failures leave the zeros.
  if (rc == 0 || rc == -12) {
    o.tranlen = rsp.tranlen;
    o.reply_len = rsp.len;
  }
  // A plain request skips this, so its verify_level stays 0 and verified stays false, whatever
  // level the handle was given.
  if (s.tls) take_tls_info(s, rc, o);
  return o;
}

// With -v: "tls: TLSv1.3 cipher=... resumed=no peer=/CN=device verify=name (ok)".
void print_tls_info(const request_outcome &o) {
  if (!o.has_tls_info) return;
  std::string verify = verify_level_name(o.verify_level);
  // The chain's result is shown only where a chain was checked; at level 0 the line just says
  // verify=off.
  if (o.verify_level > 0)
    verify += std::string(" (") + X509_verify_cert_error_string(o.verify_result) + ")";
  // The library checks pins during the handshake, so success with pins set implies a match; a
  // failed request makes no such statement.
  if (o.pinned && o.result == 0) verify += " pin=ok";
  std::fprintf(stderr, "tls: %s cipher=%s resumed=%s peer=%s verify=%s\n", o.tls_version.c_str(),
               o.cipher.c_str(), o.resumed ? "yes" : "no", o.peer_subject.c_str(), verify.c_str());
}

// The exit status of a failed request.
int failure_status(const request_outcome &o) {
  // Results are negative, so -6 becomes exit status 6. A failed lookup also has result -2 but gets
  // exit_no_host, to keep it apart from a refused connection.
  return name_lookup_failure(o).empty() ? -o.result : exit_no_host;
}

// One line in words on standard error (with --json only with -v: the
// object says it).
void print_failure(const request_setup &s, const request_outcome &o) {
  if (s.json && !verbose_mode()) return;
  const std::string lookup = name_lookup_failure(o);
  if (!lookup.empty()) {
    std::fprintf(stderr, "quillsec send: could not resolve host %s: %s\n", s.host.c_str(),
                 lookup.c_str());
    return;
  }
  std::string reason = failure_reason(o);
  // Only an oversized body has a length above the limit. With --max-reply 1000 and a 2000 byte
  // body the hint appears; a malformed header with a smaller length gets the plain reason.
  if (o.result == -12 && o.reply_len > s.max_reply) {
    reason += ": the body has " + std::to_string(o.reply_len) +
              " bytes (tranlen=" + std::to_string(o.tranlen) + "); raise --max-reply";
  }
  std::fprintf(stderr, "quillsec send: %s: %s\n", endpoint_text(s.host, s.port).c_str(),
               reason.c_str());
  if (verbose_mode()) {
    std::fprintf(stderr, "reply: result=%d time=%.1fms detail: code=%d ssl_error=%d sys_error=%d\n",
                 o.result, o.ms, o.code, o.ssl_error, o.sys_error);
  }
}

// Takes the value at the nearest rank and does not interpolate; the input must be in ascending
// order. With 100 values and p = 0.99, 0.99 * 99 + 0.5 = 98.51 picks index 98. With 4 values and p
// = 0.5, 1.5 + 0.5 = 2 picks the third.
double percentile(const std::vector<double> &sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// Descriptors a run needs besides one per request in flight: the engine
// leaves 64 of the process's free, and the tool has its own few open.
constexpr long long spare_descriptors = 64 + 32;

// Raises the soft descriptor limit (up to the hard one) when concurrency
// requests in flight need more, saying so on standard error.
void raise_descriptor_limit(int concurrency, bool quiet) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return;
  // 1000 requests need 1000 + 96 = 1096 descriptors.
  const auto needed = static_cast<rlim_t>(concurrency + spare_descriptors);
  if (l.rlim_cur >= needed) return;
  const rlim_t before = l.rlim_cur;
  if (l.rlim_max > l.rlim_cur) {
    // The soft limit goes all the way up to a finite hard limit: needing 1096 with soft 1024 and
    // hard 4096 sets 4096. With an unlimited hard limit just the needed number is set.
    l.rlim_cur = l.rlim_max == RLIM_INFINITY ? needed : l.rlim_max;
    // Putting the old value back after a failure keeps the messages below true: no raise is
    // announced, and the shortage is reported with the limit in force.
    if (setrlimit(RLIMIT_NOFILE, &l) != 0) l.rlim_cur = before;
  }
  if (quiet) return;
  if (l.rlim_cur != before) {
    std::fprintf(
        stderr,
        "quillsec send: raised the descriptor limit from %llu to %llu for %d requests at once\n",
        static_cast<unsigned long long>(before), static_cast<unsigned long long>(l.rlim_cur),
        concurrency);
  }
  // This can follow the message above: soft 256 and hard 1024 are raised to 1024, which is still
  // less than the 1096 needed.
  if (l.rlim_cur < needed) {
    std::fprintf(stderr,
                 "quillsec send: the descriptor limit (%llu) keeps fewer than %d requests in "
                 "flight; the others wait for a place\n",
                 static_cast<unsigned long long>(l.rlim_cur), concurrency);
  }
}

struct engine_deleter {
  void operator()(hssl_engine e) const { ssl_engine_free(e); }
};
using engine_ptr = std::unique_ptr<hssl_engine_st, engine_deleter>;

// --count: what the requests came to, filled in by the engine's callback.
struct many_run {
  // Keeps a reference to the setup, which must therefore outlive the run. running counts requests
  // submitted and not yet reported back; run_many waits on ended until it is low enough.
  explicit many_run(const request_setup &setup) : s(setup) {}
  const request_setup &s;
  std::mutex m;  // guards what follows and the output
  std::condition_variable ended;
  std::int64_t running = 0;
  std::vector<double> latencies;
  std::map<int, std::int64_t> failures;  // by result
  std::optional<request_outcome> first_failure;
};

// One result, on the engine thread that ran the request.
void on_result(const ssl_engine_result *r, void *user) {
  // Converts the engine's result to the same request_outcome that send_one produces, so that
  // reporting is shared. The conversion uses locals and needs no lock; the shared totals are
  // touched only after the lock is taken.
  many_run &run = *static_cast<many_run *>(user);
  const request_setup &s = run.s;
  request_outcome o;
  o.result = r->result;
  o.ms = static_cast<double>(r->elapsed_us) / 1000.0;
  // A failure's detail error; none recorded is 0, 0, 0.
  o.detail_recorded =
      r->result != 0 && (r->detail_code != 0 || r->ssl_error != 0 || r->sys_error != 0);
  o.code = r->detail_code;
  o.ssl_error = r->ssl_error;
  o.sys_error = r->sys_error;
  // A failed request reports the command that was sent, as the blocking path does when there is no
  // reply.
  o.cmd = r->result == 0 ? r->cmd : s.cmd;
  o.request_len = static_cast<int>(s.body->size());
  o.tranlen = r->tranlen;
  o.reply_len = r->len;
  // The callback has to release the reply body. Just its length is reported with --count, so it
  // can go before the checks below.
  ssl_free_buffer(r->body);
  // The request handed to the engine carries no --max-reply value, so the bound is applied here,
  // and a success with a body that is too long turns into a failure.
  if (o.result == 0 && o.reply_len > s.max_reply) {
    // As the blocking call's reply buffer of --max-reply bytes would.
    o.result = -12;
    // With no detail, failure_reason uses the text of result -12 alone, and print_failure adds the
    // sizes.
    o.detail_recorded = false;
  }
  // The handle's last info on this thread is this request's once it made a
  // TLS handshake.
  if (s.tls && r->tls_version != 0) take_tls_info(s, o.result, o);
  // Held to the end of the function: it protects the totals and keeps JSON lines from different
  // engine threads from mixing.
  std::lock_guard lock(run.m);
  run.latencies.push_back(o.ms);
  if (s.json) std::printf("%s\n", outcome_json(o, true).c_str());
  if (o.result != 0) {
    ++run.failures[o.result];
    // The first failure to finish, which need not be the first submitted when several are in
    // flight. It decides the message and the exit status of the whole run.
    if (!run.first_failure) run.first_failure = o;
  }
  // Lowered after the result is recorded and under the same lock, so when run_many sees 0 the
  // totals are complete.
  --run.running;
  // One wake-up is enough, since the thread in run_many is the only one that waits.
  run.ended.notify_one();
}

// --count: N requests through an engine of T threads, C of them at once.
int run_many(const request_setup &s, std::int64_t count, int concurrency, int threads) {
  // Done before the engine is created, so that it starts with the raised limit. With --json and no
  // -v the messages are held back.
  raise_descriptor_limit(concurrency, s.json && !verbose_mode());
  // Before the engine, which is freed first: no callback runs after that.
  many_run run(s);
  // One double of 8 bytes per request, reserved up front, so that push_back does not reallocate
  // while other callbacks wait for the lock.
  run.latencies.reserve(static_cast<std::size_t>(count));
  engine_ptr engine(ssl_engine_new(s.handle, threads));
  if (!engine) fail(exit_software, std::string("no engine: ") + ssl_last_error_text());
  if (ssl_engine_set_limits(engine.get(), concurrency, 0, concurrency) != 0)
    fail(exit_software, std::string("engine limits refused: ") + ssl_last_error_text());
  // Set before the first submit; a request that ended without it would not lower running, and the
  // waits below would not finish.
  ssl_engine_set_callback(engine.get(), on_result, &run);

  // This message and the engine request built from it are shared by all submits, so they stay
  // unchanged for the whole run.
  ssl_msg req{s.cmd, const_cast<unsigned char *>(s.body->data()), static_cast<int>(s.body->size()),
              s.tranlen};
  ssl_engine_request r{};
  r.host = s.host.c_str();
  r.port = s.port;
  r.req = &req;
  r.key = s.key->c_str();
  r.use_tls = s.tls ? 1 : 0;
  r.mode = s.mode;
  r.timeout_ms = s.timeout;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t sent = 0; sent < count; ++sent) {
    std::unique_lock lock(run.m);
    // Holds submission back while concurrency requests are in flight. The wait gives up the mutex,
    // so callbacks can lower running meanwhile.
    run.ended.wait(lock, [&] { return run.running < concurrency; });
    // Counted before the submit, because the result may arrive on an engine thread before
    // ssl_engine_submit returns. Counted afterwards, running could fall to -1 first, and a final
    // wait could miss its 0.
    ++run.running;
    // Released before the submit, so that callbacks can record their results while the engine
    // takes the new request.
    lock.unlock();
    if (ssl_engine_submit(engine.get(), &r, nullptr) != 0)
      fail(exit_software, std::string("a request was refused: ") + ssl_last_error_text());
  }
  {
    // The loop ends when the last request has been submitted, not finished. Waiting for 0 lets the
    // stragglers report before time and statistics are taken.
    std::unique_lock lock(run.m);
    run.ended.wait(lock, [&] { return run.running == 0; });
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ssl_engine_stats stats{};
  // Read while the engine still exists; the next line frees it.
  ssl_engine_get_stats(engine.get(), &stats);
  // No callback runs after this, so the totals in run can be read and sorted below without the
  // mutex.
  engine.reset();

  // percentile relies on ascending order, and the largest latency is then simply the last element.
  std::sort(run.latencies.begin(), run.latencies.end());
  std::int64_t failed = 0;
  for (const auto &[result, n] : run.failures) failed += n;
  // With --json the summary is for people: standard error, with -v.
  if (!s.json || verbose_mode()) {
    // With --json standard output carries objects only, so the summary moves to standard error.
    FILE *out = s.json ? stderr : stdout;
    std::fprintf(out,
                 "requests: %lld ok, %lld failed in %.3f s, %d at once over %d thread%s: %.1f "
                 "requests/s, p50 %.3f ms, p99 %.3f ms, max %.3f ms; handshakes: %llu full, "
                 "%llu resumed\n",
                 static_cast<long long>(count - failed), static_cast<long long>(failed), seconds,
                 concurrency, threads, threads == 1 ? "" : "s",
                 seconds > 0 ? static_cast<double>(count) / seconds : 0.0,
                 percentile(run.latencies, 0.50), percentile(run.latencies, 0.99),
                 run.latencies.empty() ? 0.0 : run.latencies.back(), stats.full_handshakes,
                 stats.resumed_handshakes);
    for (const auto &[result, n] : run.failures) {
      std::fprintf(out, "failed: %lld %s (%d)\n", static_cast<long long>(n),
                   ssl_send_result_text(result), result);
    }
  }
  // Pushes out the buffered results before the failure line goes to standard error, which keeps
  // the two in order when both lead to the same terminal.
  std::fflush(stdout);
  if (!run.first_failure) return exit_ok;
  print_failure(s, *run.first_failure);
  return failure_status(*run.first_failure);
}

}  // namespace

// Parses and checks the command line, then loads key and body, and only then opens the library and
// the handle. Mistakes in the input are thus reported without any connection. The last part
// splits: --count goes to run_many, everything else makes one blocking request.
int run_send(const args &a) {
  request_setup s{};
  s.host = a.positional()[0];
  if (s.host.empty()) fail(exit_usage, "HOST is empty");
  s.port = static_cast<unsigned int>(parse_integer("PORT", a.positional()[1], 1, 65535));
  s.mode = static_cast<int>(a.integer("mode", 0, INT_MIN, INT_MAX));
  s.cmd = static_cast<unsigned int>(a.integer("cmd", 0, 0, UINT_MAX));
  s.tranlen = static_cast<int>(a.integer("tranlen", 0, INT_MIN, INT_MAX));
  s.timeout = static_cast<int>(a.integer("timeout", 5000, 1, INT_MAX));
  // max_frame_body is both the default and the upper bound, so the option can only lower the
  // limit.
  s.max_reply = static_cast<int>(a.integer("max-reply", max_frame_body, 1, max_frame_body));
  s.tls = a.has("tls");
  const std::int64_t count = a.integer("count", 1, 1, 100000000);
  const int concurrency = static_cast<int>(a.integer("concurrency", 1, 1, 100000));
  const int threads = static_cast<int>(a.integer("threads", 1, 1, 64));
  if (a.has("concurrency") && !a.has("count")) fail(exit_usage, "--concurrency needs --count");
  if (a.has("threads") && !a.has("count")) fail(exit_usage, "--threads needs --count");
  s.json = a.has("json");
  const bool quiet = a.has("quiet");
  aes_key key = load_key(a);
  // Any mode other than 0 asks for a key, also the values that the help describes as plain.
  if (s.mode != 0 && key.empty()) {
    fail(exit_usage, "mode " + std::to_string(s.mode) +
                         " needs an AES key: --key-file FILE, --key-env NAME or $QUILLSEC_KEY");
  }

  bytes body;
  if (auto text = a.value("body")) {
    if (a.has("body-file")) fail(exit_usage, "give either --body or --body-file, not both");
    body.assign(text->begin(), text->end());
  } else {
    const std::string path = a.value("body-file").value_or("-");
    // The hint appears only when a person would otherwise face a silent wait; piped or redirected
    // input stays quiet. "--body-file -" takes the same path as giving no body option.
    if (path == "-" && isatty(STDIN_FILENO) == 1) {
      std::fputs(
          "quillsec send: reading the request body from standard input (end it with Ctrl-D; "
          "--body TEXT gives it on the command line)\n",
          stderr);
    }
    body = read_input(path, static_cast<std::size_t>(max_frame_body), "body");
  }
  check_body_size(static_cast<std::int64_t>(body.size()), s.mode);

  // Declared before the handle and so destroyed after it: the handle is freed while the library
  // session still exists.
  library_session lib;
  handle_ptr handle = make_handle(a, s.tls, s.host, s.verify);
  s.handle = handle.get();
  s.body = &body;
  s.key = &key;
  // Decided by the option's presence, not its value: --count 1 also goes through the engine and
  // prints the summary instead of the reply body.
  if (a.has("count")) return run_many(s, count, concurrency, threads);

  bytes reply;
  const request_outcome o = send_one(s, reply);
  if (s.json) {
    std::printf("%s\n", outcome_json(o, true).c_str());
    std::fflush(stdout);
  }
  if (verbose_mode()) print_tls_info(o);
  if (o.result == 0) {
    // With --json the body is written only when --out names a place for it, so that it does not
    // mix with the object on standard output.
    if (!s.json || a.has("out")) {
      // The length comes from the outcome, because reply itself is still as large as --max-reply.
      write_output(a.value("out").value_or("-"), reply.data(),
                   static_cast<std::size_t>(o.reply_len));
    }
    if (verbose_mode() && !quiet) {
      std::fprintf(stderr, "reply: len=%d tranlen=%d result=0 (ok) time=%.1fms\n", o.reply_len,
                   o.tranlen, o.ms);
    }
    return exit_ok;
  }
  print_failure(s, o);
  return failure_status(o);
}

}  // namespace quillsec::tool
