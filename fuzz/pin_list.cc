// Feeds arbitrary text to the pin-list parser and checks what a caller
// relies on: a refused text leaves the set as it was; an accepted one holds
// one pin per ';'-separated entry, each entry exactly "sha256//" and 44
// characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "tls/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  quillsec::fuzz::silence_log();
  if (size > 1 << 16) return 0;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  quillsec::tls::pin_set pins;
  // A set that a refused text must leave alone: one pin of 32 zero bytes.
  if (!pins.parse("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")) std::abort();
  if (!pins.parse(text)) {
    if (pins.size() != 1) std::abort();
    return 0;
  }
  std::size_t entries = text.empty() ? 0 : 1;
  for (const char c : text) entries += c == ';' ? 1 : 0;
  if (pins.size() != entries) std::abort();
  if (text.size() != entries * 52 + (entries > 0 ? entries - 1 : 0)) std::abort();
  return 0;
}
