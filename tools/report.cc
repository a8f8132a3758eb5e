/*
 * Turns the outcome of one request into text: a cause in words for a person, and a JSON object for
 * --json. The caller runs clear_detail_error before the library call and take_detail_error after
 * it on the same thread; that copies the detail error into a request_outcome. From there
 * failure_reason, name_lookup_failure and outcome_json work from that struct, so they can run
 * later or on another thread. failure_reason chooses the words by result and detail code, and
 * outcome_json embeds them after escaping by json_string.
 */
#include "report.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "quillsec.h"

namespace quillsec::tool {

namespace {

// No detail code is negative: this one says the call recorded nothing.
constexpr int no_detail = -1;

// The names of SSL_get_error's results, which detail code 55 carries.
const char *ssl_get_error_text(int e) {
  // A value without a case gives nullptr, which append skips, so the reason then ends with the
  // detail code's own text.
  switch (e) {
    case 1:
      return "TLS protocol error";
    case 2:
      return "TLS wants to read";
    case 3:
      return "TLS wants to write";
    case 5:
      return "system call failed during TLS";
    case 6:
      return "the peer closed the TLS session";
    default:
      return nullptr;
  }
}

// Joins parts with ": " and leaves out null or empty ones, so callers can pass a lookup's result
// straight in without leaving a stray separator.
void append(std::string &out, const char *part) {
  if (part == nullptr || part[0] == '\0') return;
  if (!out.empty()) out += ": ";
  out += part;
}

}  // namespace

void clear_detail_error() {
  SetLastDetailError(no_detail, 0, 0);
}

void take_detail_error(request_outcome &o) {
  int code = no_detail, ssl_error = 0, sys_error = 0;
  // The -1 set by clear_detail_error still being there means that the call recorded nothing. The
  // triple is then set to zeros, so that the marker does not show up in the JSON detail array.
  if (ssl_get_detail_error(&code, &ssl_error, &sys_error) != 0 || code == no_detail) {
    o.detail_recorded = false;
    o.code = o.ssl_error = o.sys_error = 0;
    return;
  }
  o.detail_recorded = true;
  o.code = code;
  o.ssl_error = ssl_error;
  o.sys_error = sys_error;
}

std::string name_lookup_failure(const request_outcome &o) {
  // Detail 59, name lookup failed, with the resolver's code in the third
  // field.
  constexpr int name_lookup_failed = 59;
  if (o.result != -2 || !o.detail_recorded || o.code != name_lookup_failed) return {};
  // The library's line names the host and the resolver's words, or says
  // that no answer came in time.
  const std::string::size_type at = o.library_reason.find("cannot resolve host ");
  // If the phrase was not found, this search starts at npos and gives npos too. "cannot resolve
  // host db.test: no answer" yields "no answer".
  const std::string::size_type colon = o.library_reason.find(": ", at);
  if (at != std::string::npos && colon != std::string::npos)
    return o.library_reason.substr(colon + 2);
  // sys_error holds a resolver code here, not an errno, hence gai_strerror. The fallback words
  // keep the result non-empty, which is how callers recognise a failed lookup.
  return o.sys_error != 0 ? gai_strerror(o.sys_error) : "no address";
}

std::string failure_reason(const request_outcome &o) {
  std::string out;
  if (!o.detail_recorded) {
    append(out, ssl_send_result_text(o.result));
    return out;
  }
  if (const std::string lookup = name_lookup_failure(o); !lookup.empty()) {
    return "name lookup failed: " + lookup;
  }
  // The library's line names the step the deadline passed in.
  if (o.result == -13 && o.library_reason.rfind("deadline passed", 0) == 0) return o.library_reason;
  // For -13 the deadline's text takes the place of the detail code's text, which the test further
  // down leaves out.
  if (o.result == -13) append(out, ssl_send_result_text(o.result));
  // With code 57 ssl_error is a certificate verify result, not an OpenSSL error queue code, so it
  // needs its own text function and an early return.
  if (o.code == 57) {
    append(out, "certificate verify failed");
    if (o.ssl_error != 0) append(out, X509_verify_cert_error_string(o.ssl_error));
    return out;
  }
  if (o.result != -13) append(out, ssl_detail_error_text(o.code));
  if (o.ssl_error != 0) {
    if (o.code == 55) {
      append(out, ssl_get_error_text(o.ssl_error));
    } else {
      // Going through unsigned int stops sign extension where long has 64 bits: -1 becomes
      // 0xFFFFFFFF, not 64 one bits.
      const unsigned long e = static_cast<unsigned int>(o.ssl_error);
      append(out, ERR_reason_error_string(e));
    }
  }
  if (o.sys_error != 0) append(out, std::strerror(o.sys_error));
  return out;
}

std::string endpoint_text(const std::string &host, unsigned int port) {
  // Host names and IPv4 addresses hold no colon, so one marks IPv6: "::1" with port 443 gives
  // "[::1]:443".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Control characters, and bytes outside ASCII (texts from the
          // network need not be UTF-8), as escapes of their byte value.
          char esc[8];
          // Six characters and the NUL take 7 of the 8 bytes.
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string outcome_json(const request_outcome &o, bool with_handle) {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3f", o.ms);
  std::string j = "{\"result\":" + std::to_string(o.result) +
                  ",\"result_text\":" + json_string(ssl_send_result_text(o.result)) +
                  ",\"detail\":[" + std::to_string(o.code) + "," + std::to_string(o.ssl_error) +
                  "," + std::to_string(o.sys_error) + "],\"cmd\":" + std::to_string(o.cmd) +
                  ",\"tranlen\":" + std::to_string(o.tranlen) +
                  ",\"request_len\":" + std::to_string(o.request_len) +
                  ",\"reply_len\":" + std::to_string(o.reply_len) + ",\"ms\":" + ms;
  if (o.result != 0) j += ",\"reason\":" + json_string(failure_reason(o));
  if (with_handle) {
    if (o.has_tls_info) {
      j += ",\"tls_version\":" + json_string(o.tls_version) +
           ",\"cipher\":" + json_string(o.cipher) +
           ",\"resumed\":" + (o.resumed ? "true" : "false");
    } else {
      // The keys stay present without TLS facts, so a reader of the JSON finds the same set for
      // TLS and plain requests.
      j += ",\"tls_version\":null,\"cipher\":null,\"resumed\":false";
    }
    j += std::string(",\"verified\":") + (o.verified ? "true" : "false") +
         ",\"verify_level\":" + std::to_string(o.verify_level);
  }
  return j + "}";
}

}  // namespace quillsec::tool
