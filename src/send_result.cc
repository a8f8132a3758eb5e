/*
 * Turns a result number into its text: the switch is generated from the list in the header, and a
 * number outside that list gets the unused or the unknown text.
 */
#include "send_result.h"

#include "quillsec.h"

namespace quillsec {

const char *send_result_text(int result) noexcept {
  switch (result) {
#define QUILLSEC_SEND_RESULT_CASE(name, value, text) \
  case value:                                        \
    return text;
    QUILLSEC_SEND_RESULTS(QUILLSEC_SEND_RESULT_CASE)
#undef QUILLSEC_SEND_RESULT_CASE
  }
  return is_unused_send_result(result) ? "unused result" : "unknown result";
}

}  // namespace quillsec

extern "C" QUILLSEC_API const char *ssl_send_result_text(int result) noexcept {
  return quillsec::send_result_text(result);
}
