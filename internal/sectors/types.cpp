#include "internal/sectors/types.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/date.h"
#include "internal/base/escape.h"
#include "internal/base/hex.h"
#include "internal/base/utf8.h"
#include "internal/sectors/http.h"
#include "rapidjson/error/error.h"
#include "rapidjson/reader.h"
#include "rapidjson/stream.h"

namespace sectors {
namespace {

// The most bytes of an input token that a decoding error quotes (then "…").
constexpr size_t kQuotedTokenBytes = 64;

// --- UTF-8 -------------------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at p[0..n) and its code point, or 0 when p[0]
// does not start one.
inline int decodeUTF8(const unsigned char* p, size_t n, char32_t* cp) {
  base::Rune r = base::DecodeRune(std::string_view(reinterpret_cast<const char*>(p), n));
  *cp = r.cp;
  return static_cast<int>(r.len);
}

// Simple case folding to a lower-case representative. Dotted and dotless i (U+0130, U+0131)
// fold only under Turkic rules, so they stay themselves; this keeps "ı" from matching "i".
char32_t foldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c == 0x130 || c == 0x131) return c;
  return static_cast<char32_t>(
      utf8proc_tolower(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
}

// True when `key` equals the ASCII lower-case field name `name` exactly or under case folding
// (so "Symbol", "DATE" and "ſymbol" with a long s all match).
bool matchName(std::string_view key, std::string_view name) {
  if (key == name) return true;
  auto p = reinterpret_cast<const unsigned char*>(key.data());
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char32_t cp;
    int len = decodeUTF8(p + i, key.size() - i, &cp);
    if (len == 0 || foldRune(cp) != static_cast<unsigned char>(want)) return false;
    i += static_cast<size_t>(len);
  }
  return i == key.size();
}

// --- error texts ---------------------------------------------------------------------------

// A byte of the input quoted for an error text: 'x', '\'', '\n', '\x00', or a whole non-ASCII
// character when one starts there.
std::string quoteChar(std::string_view body, size_t at) {
  auto p = reinterpret_cast<const unsigned char*>(body.data()) + at;
  unsigned char b = *p;
  std::string q = "'";
  switch (b) {
    case '\'':
      q += "\\'";
      break;
    case '\\':
      q += "\\\\";
      break;
    case '\n':
      q += "\\n";
      break;
    case '\r':
      q += "\\r";
      break;
    case '\t':
      q += "\\t";
      break;
    case '\b':
      q += "\\b";
      break;
    case '\f':
      q += "\\f";
      break;
    default: {
      char32_t cp = 0;
      int len = decodeUTF8(p, body.size() - at, &cp);
      if (b >= 0x20 && b < 0x7F) {
        q += static_cast<char>(b);
      } else if (len > 1 && cp >= 0xA0 && cp != 0x2028 && cp != 0x2029) {
        q.append(body.substr(at, static_cast<size_t>(len)));
      } else if (len > 1) {
        q += base::Sprintf("\\u%04x", static_cast<unsigned>(cp));
      } else {
        q += base::Sprintf("\\x%02x", b);
      }
    }
  }
  q += "'";
  return q;
}

// The text for a syntax error that the reader found at `offset`.
std::string syntaxErrorText(std::string_view body, rapidjson::ParseErrorCode code, size_t offset) {
  using namespace rapidjson;
  constexpr char kEnd[] = "unexpected end of JSON input";
  if (offset >= body.size()) return kEnd;
  auto at = [&](size_t i, const char* context) {
    if (i >= body.size()) return std::string(kEnd);
    return "invalid character " + quoteChar(body, i) + " " + context;
  };
  switch (code) {
    case kParseErrorDocumentEmpty:
      return at(offset, "looking for beginning of value");
    case kParseErrorDocumentRootNotSingular:
      return at(offset, "after top-level value");
    case kParseErrorValueInvalid: {
      // Inside a literal (tru, nul...) or after a lone minus sign, say so.
      size_t b = offset;
      while (b > 0 && body[b - 1] >= 'a' && body[b - 1] <= 'z') --b;
      std::string_view run = body.substr(b, offset - b);
      for (std::string_view lit : {"true", "false", "null"}) {
        if (!run.empty() && run.size() < lit.size() && lit.starts_with(run)) {
          return at(offset, base::Sprintf("in literal %.*s (expecting '%c')",
                                          static_cast<int>(lit.size()), lit.data(), lit[run.size()])
                                .c_str());
        }
      }
      if (offset > 0 && body[offset - 1] == '-') return at(offset, "in numeric literal");
      return at(offset, "looking for beginning of value");
    }
    case kParseErrorObjectMissName:
      return at(offset, "looking for beginning of object key string");
    case kParseErrorObjectMissColon:
      return at(offset, "after object key");
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return at(offset, "after object key:value pair");
    case kParseErrorArrayMissCommaOrSquareBracket:
      return at(offset, "after array element");
    case kParseErrorStringMissQuotationMark:
      return at(offset, "in string literal");
    case kParseErrorStringEscapeInvalid:
      // Either a bad escape (offset at its backslash) or a raw control character.
      if (body[offset] == '\\') return at(offset + 1, "in string escape code");
      return at(offset, "in string literal");
    case kParseErrorStringUnicodeEscapeInvalidHex: {
      // offset is the backslash of \uXXXX (the first one of a surrogate pair).
      size_t i = offset + 2;
      for (int group = 0; group < 2; ++group) {
        for (int k = 0; k < 4; ++k, ++i) {
          if (i >= body.size() || base::HexValue(body[i]) < 0) {
            return at(i, "in \\u hexadecimal character escape");
          }
        }
        if (!(i + 1 < body.size() && body[i] == '\\' && body[i + 1] == 'u')) break;
        i += 2;
      }
      return "invalid \\u hexadecimal character escape";
    }
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid \\u escape: unpaired surrogate in string literal";
    case kParseErrorStringInvalidEncoding:
      return "invalid UTF-8 in string literal";
    case kParseErrorNumberTooBig: {
      size_t e = offset;
      while (e < body.size() && std::strchr("+-.eE0123456789", body[e]) != nullptr &&
             body[e] != '\0') {
        ++e;
      }
      std::string_view lit = body.substr(offset, e - offset);
      if (lit.size() > 40) return "number out of range in numeric literal";
      return base::Sprintf("number %.*s out of range", static_cast<int>(lit.size()), lit.data());
    }
    case kParseErrorNumberMissFraction:
      return at(offset, "after decimal point in numeric literal");
    case kParseErrorNumberMissExponent:
      return at(offset, "in exponent of numeric literal");
    default:
      return "invalid JSON input";
  }
}

constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                            rapidjson::kParseInsituFlag;

// The pieces of the payload around its texts and numbers (EncodeForeignFlow).
constexpr std::string_view kSymbolHead = "{\"symbol\":";
constexpr std::string_view kStartHead = ",\"start\":";
constexpr std::string_view kEndHead = ",\"end\":";
constexpr std::string_view kDataHead = ",\"data\":[";
constexpr std::string_view kDataTail = "]}";
constexpr std::string_view kDateHead = "{\"date\":";
constexpr std::string_view kNetHead = ",\"net_foreign_inflow\":";
constexpr std::string_view kPointTail = "}";

// The fewest bytes a point with a date takes in a body ({"date":"YYYY-MM-DD"} and a comma),
// and the most points a payload within kMaxBodyBytes can hold (each at least
// {"date":"YYYY-MM-DD","net_foreign_inflow":0} and a comma).
constexpr size_t kMinBodyPointBytes = 22;
constexpr size_t kMaxPayloadPoints = kMaxBodyBytes / 45 + 1;

size_t jsonStringSize(std::string_view s);

size_t decimalSize(int64_t v) {
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, v);
  return static_cast<size_t>(end - num);
}

size_t pointSize(const ForeignPoint& p) {
  return kDateHead.size() + jsonStringSize(p.Date) + kNetHead.size() +
         decimalSize(p.NetForeignInflow) + kPointTail.size();
}

// Fills a ForeignFlow from the reader's events in one pass over the body. The first type
// mismatch, bad date or oversized payload is kept in `err` and ends the filling, while the
// reader goes on to the end so that a syntax error anywhere still wins; nesting beyond
// kMaxJSONDepth stops the reader at once (`tooDeep`).
class Filler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Filler> {
 public:
  Filler(ForeignFlow* out, size_t bodySize, std::optional<base::CivilDate> today)
      : out_(out), bodySize_(bodySize) {
    if (today) {
      today_ = base::DaysFromCivil(*today);
      todayText_ = base::FormatDate(*today);
    }
  }

  base::Error err;
  bool tooDeep = false;

  // The answer's "data" (its last occurrence) is an array.
  bool hasData() const { return dataArray_; }

  bool Null() { return scalar(Kind::kNull, {}); }
  bool Bool(bool) { return scalar(Kind::kBool, {}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return scalar(Kind::kNumber, std::string_view(s, n));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return scalar(Kind::kString, std::string_view(s, n));
  }
  bool StartObject() { return open(Kind::kObject); }
  bool StartArray() { return open(Kind::kArray); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!err.ok() || skip_ > 0) return true;
    std::string_view k(s, n);
    field_ = Field::kUnknown;
    if (frames_.back() == Frame::kFlow) {
      if (matchName(k, "symbol"))
        field_ = Field::kSymbol;
      else if (matchName(k, "start"))
        field_ = Field::kStart;
      else if (matchName(k, "end"))
        field_ = Field::kEnd;
      else if (matchName(k, "data"))
        field_ = Field::kData;
    } else {
      if (matchName(k, "date"))
        field_ = Field::kDate;
      else if (matchName(k, "net_foreign_inflow"))
        field_ = Field::kNet;
    }
    return true;
  }

  // The payload's length once the body is read whole without error.
  size_t payloadSize() const {
    return kSymbolHead.size() + kStartHead.size() + kEndHead.size() + kDataHead.size() +
           kDataTail.size() + textBytes_[0] + textBytes_[1] + textBytes_[2] + dataBytes_;
  }

 private:
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };
  enum class Frame { kFlow, kData, kPoint };
  enum class Field { kUnknown, kSymbol, kStart, kEnd, kData, kDate, kNet };

  static const char* kindName(Kind k) {
    switch (k) {
      case Kind::kNull:
        return "null";
      case Kind::kBool:
        return "bool";
      case Kind::kNumber:
        return "number";
      case Kind::kString:
        return "string";
      case Kind::kObject:
        return "object";
      case Kind::kArray:
        return "array";
    }
    return "value";
  }

  bool scalar(Kind k, std::string_view s) {
    if (err.ok() && skip_ == 0) value(k, s);
    return true;
  }

  bool open(Kind k) {
    if (++depth_ > kMaxJSONDepth) {
      tooDeep = true;
      return false;
    }
    if (!err.ok()) return true;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    value(k, {});
    return true;
  }

  bool close() {
    --depth_;
    if (!err.ok()) return true;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (frames_.back() == Frame::kPoint) endPoint();
    frames_.pop_back();
    return true;
  }

  void mismatch(Kind k, std::string_view lit, const char* target, const char* type) {
    std::string what = kindName(k);
    if (!lit.empty()) {
      // A token may be megabytes long; the error quotes only its start.
      what += ' ';
      what += base::Excerpt(lit, kQuotedTokenBytes);
    }
    err = base::Errorf("json: cannot unmarshal %s into %s of type %s", what.c_str(), target, type);
  }

  void checkSize() {
    if (payloadSize() > kMaxBodyBytes) {
      err =
          base::Errorf("payload would be longer than the answer limit of %zu bytes", kMaxBodyBytes);
    }
  }

  void text(Kind k, std::string_view s, std::string* dst, size_t* bytes, const char* name) {
    if (k == Kind::kNull) return;
    if (k != Kind::kString) return mismatch(k, {}, name, "string");
    dst->assign(s);
    if (bytes != nullptr) {
      *bytes = jsonStringSize(s);
      checkSize();
    }
  }

  // A point is complete: its date must name a day, and its bytes count towards the payload.
  void endPoint() {
    const size_t index = out_->Data.size() - 1;
    const ForeignPoint& p = out_->Data.back();
    if (!dateSeen_) {
      err = base::Errorf("data[%zu]: date missing or null", index);
      return;
    }
    const std::optional<base::CivilDate> day = base::ParseDate(p.Date);
    if (!day || (today_ && base::DaysFromCivil(*day) > *today_)) {
      std::string quoted;
      AppendJSONString(quoted, base::Excerpt(p.Date, kQuotedTokenBytes));
      err = day ? base::Errorf("data[%zu]: date %s is after today (%s)", index, quoted.c_str(),
                               todayText_.c_str())
                : base::Errorf("data[%zu]: date %s is not a calendar day written YYYY-MM-DD", index,
                               quoted.c_str());
      return;
    }
    dataBytes_ += (index > 0 ? 1 : 0) + pointSize(p);
    checkSize();
  }

  void startPoint() {
    out_->Data.emplace_back();
    dateSeen_ = false;
  }

  // A value arriving in the current slot: the top level, a data element, or a field.
  void value(Kind k, std::string_view s) {
    if (frames_.empty()) {
      if (k != Kind::kObject) return mismatch(k, {}, "top-level value", "object");
      frames_.push_back(Frame::kFlow);
      return;
    }
    if (frames_.back() == Frame::kData) {
      if (k != Kind::kObject && k != Kind::kNull) {
        return mismatch(k, {}, "data element", "object");
      }
      startPoint();
      if (k == Kind::kObject) {
        frames_.push_back(Frame::kPoint);
      } else {
        endPoint();  // a null element is a point without a date
      }
      return;
    }
    Field f = field_;
    field_ = Field::kUnknown;
    switch (f) {
      case Field::kUnknown:
        if (k == Kind::kObject || k == Kind::kArray) skip_ = 1;
        return;
      case Field::kSymbol:
        return text(k, s, &out_->Symbol, &textBytes_[0], "symbol");
      case Field::kStart:
        return text(k, s, &out_->Start, &textBytes_[1], "start");
      case Field::kEnd:
        return text(k, s, &out_->End, &textBytes_[2], "end");
      case Field::kDate:
        if (k == Kind::kString) dateSeen_ = true;
        return text(k, s, &out_->Data.back().Date, nullptr, "date");
      case Field::kData:
        out_->Data.clear();
        dataBytes_ = 0;
        dataArray_ = k == Kind::kArray;
        if (k == Kind::kNull) return;
        if (k != Kind::kArray) return mismatch(k, {}, "data", "array");
        // Room for as many points as the body can hold, within what a payload can hold:
        // the list never grows by copying, and untouched room costs no memory.
        if (out_->Data.capacity() == 0) {
          out_->Data.reserve(std::min(bodySize_ / kMinBodyPointBytes + 1, kMaxPayloadPoints));
        }
        frames_.push_back(Frame::kData);
        return;
      case Field::kNet: {
        if (k == Kind::kNull) return;
        if (k != Kind::kNumber) return mismatch(k, {}, "net_foreign_inflow", "int64");
        // An integer token only: no fraction, no exponent, within int64 ("-0" is 0).
        int64_t v = 0;
        bool integral = s.find_first_of(".eE") == std::string_view::npos;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (!integral || ec != std::errc() || ptr != s.data() + s.size()) {
          return mismatch(k, s, "net_foreign_inflow", "int64");
        }
        out_->Data.back().NetForeignInflow = v;
        return;
      }
    }
  }

  ForeignFlow* out_;
  size_t bodySize_;
  std::vector<Frame> frames_;
  Field field_ = Field::kUnknown;
  size_t skip_ = 0;                    // depth inside a skipped object or array
  size_t depth_ = 0;                   // nesting of every array and object
  bool dateSeen_ = false;              // the current point has had a text date
  bool dataArray_ = false;             // the latest "data" member held an array
  std::optional<long long> today_;     // no point may be dated after this day (epoch days)
  std::string todayText_;              // that day, YYYY-MM-DD
  std::array<size_t, 3> textBytes_{};  // escaped sizes of symbol, start and end
  size_t dataBytes_ = 0;               // the payload's points with their commas
};

// --- writing -------------------------------------------------------------------------------

// 0: written as is; 1: needs an escape; 2: starts a multi-byte sequence (or is invalid).
constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  return t;
}();

size_t jsonStringSize(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = 2;  // the quotes
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = p[i];
    unsigned char cls = kClass[b];
    if (cls == 0) {
      ++n, ++i;
    } else if (cls == 1) {
      bool shortForm =
          b == '"' || b == '\\' || b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t';
      n += shortForm ? 2 : 6;
      ++i;
    } else {
      char32_t cp;
      int len = decodeUTF8(p + i, s.size() - i, &cp);
      if (len == 0) {
        n += 6;  // \ufffd
        ++i;
      } else {
        n += (cp == 0x2028 || cp == 0x2029) ? 6 : static_cast<size_t>(len);
        i += static_cast<size_t>(len);
      }
    }
  }
  return n;
}

}  // namespace

base::Result<ForeignFlow> DecodeForeignFlowInPlace(std::string& body,
                                                   std::optional<base::CivilDate> today) {
  const size_t size = body.size();
  ForeignFlow out;
  Filler filler(&out, size, today);
  // The reader stops at a NUL byte, which std::string keeps after the last byte too. Bytes
  // from the reader's position on are never overwritten, so an error text can still quote
  // the input there.
  rapidjson::InsituStringStream in(body.data());
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(in, filler);
  if (filler.tooDeep) {
    return base::Fail(base::Errorf("JSON nested deeper than %zu levels", kMaxJSONDepth));
  }
  if (r.IsError()) return base::Fail(base::Error::New(syntaxErrorText(body, r.Code(), r.Offset())));
  // Anything left after a NUL byte is trailing garbage.
  if (in.Tell() != size) {
    return base::Fail(base::Error::New(
        syntaxErrorText(body, rapidjson::kParseErrorDocumentRootNotSingular, in.Tell())));
  }
  if (!filler.err.ok()) return base::Fail(filler.err);
  if (!filler.hasData()) return base::Fail(base::Error::New("data missing or null"));
  return out;
}

base::Result<ForeignFlow> DecodeForeignFlow(std::string_view body,
                                            std::optional<base::CivilDate> today) {
  std::string copy(body);
  return DecodeForeignFlowInPlace(copy, today);
}

void AppendJSONString(std::string& out, std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < n) {
    unsigned char b = p[i];
    unsigned char cls = kClass[b];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        default: {
          char esc[6] = {'\\', 'u', '0', '0', base::kHexLower[b >> 4], base::kHexLower[b & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      run = ++i;
      continue;
    }
    char32_t cp;
    int len = decodeUTF8(p + i, n - i, &cp);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      run = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(len);
      run = i;
    } else {
      i += static_cast<size_t>(len);
    }
  }
  flush();
  out.push_back('"');
}

std::string EncodeForeignFlow(const ForeignFlow& flow) {
  std::string out;
  out.reserve(EncodedForeignFlowSize(flow));
  out += kSymbolHead;
  AppendJSONString(out, flow.Symbol);
  out += kStartHead;
  AppendJSONString(out, flow.Start);
  out += kEndHead;
  AppendJSONString(out, flow.End);
  out += kDataHead;
  bool first = true;
  for (const ForeignPoint& pt : flow.Data) {
    if (!first) out.push_back(',');
    first = false;
    out += kDateHead;
    AppendJSONString(out, pt.Date);
    out += kNetHead;
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, pt.NetForeignInflow);
    out.append(num, end);
    out += kPointTail;
  }
  out += kDataTail;
  return out;
}

size_t EncodedForeignFlowSize(const ForeignFlow& flow) {
  size_t n = kSymbolHead.size() + jsonStringSize(flow.Symbol) + kStartHead.size() +
             jsonStringSize(flow.Start) + kEndHead.size() + jsonStringSize(flow.End) +
             kDataHead.size() + kDataTail.size();
  for (const ForeignPoint& pt : flow.Data) n += pointSize(pt);
  if (!flow.Data.empty()) n += flow.Data.size() - 1;
  return n;
}

}  // namespace sectors
