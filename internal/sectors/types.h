// The decoded foreign-flow answer and its JSON forms.
//
// DecodeForeignFlow reads an API answer: the whole body must be one valid JSON value (checked
// before any field is filled), an object or null; member names match exactly, else ignoring
// letter case, and a later duplicate wins; unknown members are skipped; null and missing
// members leave zero values; net_foreign_inflow must be an integer token within int64.
// Letter case is compared by Unicode simple case folding (the Turkic dotted and dotless i do
// not fold to i). Texts are kept byte for byte, invalid UTF-8 included.
// EncodeForeignFlow writes the snapshot payload: compact, every member in declaration order,
// HTML-safe escaping, U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd.
// Plain values; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace sectors {

struct ForeignPoint {
  std::string Date;              // "date", YYYY-MM-DD as sent (not validated)
  int64_t NetForeignInflow = 0;  // "net_foreign_inflow"
  friend bool operator==(const ForeignPoint&, const ForeignPoint&) = default;
};

struct ForeignFlow {
  std::string Symbol;              // "symbol"
  std::string Start;               // "start"
  std::string End;                 // "end"
  std::vector<ForeignPoint> Data;  // "data", in the order received
  friend bool operator==(const ForeignFlow&, const ForeignFlow&) = default;
};

// Decodes `body` into a new record, or returns the decoder's error, whose text says what was
// wrong.
base::Result<ForeignFlow> DecodeForeignFlow(std::string_view body);

// The snapshot payload.
std::string EncodeForeignFlow(const ForeignFlow& flow);

// Appends `s` to `out` as a JSON string (with quotes) under the payload's escaping rules.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace sectors
