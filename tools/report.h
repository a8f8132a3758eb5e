// The outcome of one request as the tool reports it: a failure in words, the
// "reply:" line, and one JSON object for --json.
#pragma once

#include <string>

namespace quillsec::tool {

struct request_outcome {
  int result = 0;
  // The detail error the call recorded; recorded is false when it recorded
  // none (the triple is then 0, 0, 0).
  bool detail_recorded = false;
  int code = 0, ssl_error = 0, sys_error = 0;
  unsigned int cmd = 0;  // the reply's command; the request's when there is no reply
  int tranlen = 0;
  int request_len = 0;
  int reply_len = 0;
  double ms = 0;
  // With the client handle, over TLS.
  bool has_tls_info = false;
  std::string tls_version, cipher, peer_subject;
  bool resumed = false;
  int verify_result = 0;
  // What was verified: the level (0 off, 1 the chain, 2 the chain and the
  // name) and whether pins were checked; verified is true when the request
  // went through a TLS session so checked.
  int verify_level = 0;
  bool pinned = false;
  bool verified = false;
  // The library's words for the failure ("" on success).
  std::string library_reason;
};

// A name that did not resolve: the resolver's words, or "" for any other
// outcome.
std::string name_lookup_failure(const request_outcome &o);

// Marks the calling thread's detail error as "none recorded" before a call,
// and reads what the call left in it.
void clear_detail_error();
void take_detail_error(request_outcome &o);

// The cause of a failed request in words, e.g. "TCP connection failed:
// Connection refused" or "certificate verify failed: IP address mismatch".
std::string failure_reason(const request_outcome &o);

// "host:port", with brackets around an IPv6 address.
std::string endpoint_text(const std::string &host, unsigned int port);

// One JSON object on one line (no line feed).
std::string outcome_json(const request_outcome &o, bool with_handle);

// A JSON string literal.
std::string json_string(const std::string &s);

}  // namespace quillsec::tool
