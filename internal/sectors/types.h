// The decoded foreign-flow answer and its JSON forms.
//
// DecodeForeignFlow reads an API answer: the whole body must be one valid JSON value nested
// at most kMaxJSONDepth deep (a syntax error anywhere wins over any other error), an object
// whose "data" is an array (empty or not: an answer without its list is no answer, whatever
// else it holds); member names match exactly, else ignoring letter case, and a later
// duplicate wins; unknown members are skipped; null and missing members other than "data"
// leave zero values; net_foreign_inflow must be an integer token within int64. Every point
// must carry a date that names a real calendar day written YYYY-MM-DD, not after the day the
// caller gives as today (a day to come has no data yet; a day outside the window asked for is
// kept), and the record's payload may not be longer than the answer limit kMaxBodyBytes
// (http.h): so what is stored is never bigger than what was accepted, and every stored day is
// a day. Letter case is compared by Unicode simple case folding (the Turkic
// dotted and dotless i do not fold to i). Texts are kept byte for byte, invalid UTF-8
// included.
// EncodeForeignFlow writes the snapshot payload: compact, every member in declaration order,
// HTML-safe escaping, U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd.
// Plain values; the functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/date.h"
#include "internal/base/error.h"

namespace sectors {

struct ForeignPoint {
  std::string Date;              // "date", YYYY-MM-DD (a real day in every decoded record)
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

// The deepest nesting of arrays and objects an answer may have.
inline constexpr size_t kMaxJSONDepth = 512;

// Decodes `body` in place into a new record, or returns the decoder's error, whose text says
// what was wrong: its bytes are overwritten (the caller drops it after), which spares a copy
// of every text of a large answer. A point dated after `today` (when given) refuses the whole
// answer.
base::Result<ForeignFlow> DecodeForeignFlowInPlace(std::string& body,
                                                   std::optional<base::CivilDate> today = {});
// The same on a copy of `body`.
base::Result<ForeignFlow> DecodeForeignFlow(std::string_view body,
                                            std::optional<base::CivilDate> today = {});

// The snapshot payload.
std::string EncodeForeignFlow(const ForeignFlow& flow);
// The length in bytes of EncodeForeignFlow(flow), without building it.
size_t EncodedForeignFlowSize(const ForeignFlow& flow);

// Appends `s` to `out` as a JSON string (with quotes) under the payload's escaping rules.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace sectors
