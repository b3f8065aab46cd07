// Decoding of API answers and encoding of the snapshot payload.
#include "internal/sectors/types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sectors/http.h"

namespace sectors {
namespace {

using namespace std::string_literals;

// The two ends of the int64 range. Decoding and encoding must carry both exactly, and one step
// beyond either end (9223372036854775808 or -9223372036854775809) is a type error in the
// TypeErrors test.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// One accepted body and the record it must give. The whole record is compared, so a member that
// the body leaves out must come out as its empty value, not just go unchecked.
struct DecodeOK {
  const char* name;
  std::string body;
  ForeignFlow want;
};

// Bodies the decoder accepts, run without a bound on the dates. Each holds a data list in the end,
// since an answer without one is refused, and its points carry real calendar days for the same
// reason.
TEST(DecodeForeignFlow, FillsTheRecord) {
  // Repeated members follow two rules. For text the last non-null value stays, so "a" followed by
  // null remains "a". For data the last value replaces the list as a whole, so two points followed
  // by a list of one leave one point. Bytes that are not UTF-8, such as 0xff 0xc0 in "end", pass
  // through decoding unchanged; it is the encoder that turns them into U+FFFD.
  const DecodeOK cases[] = {
      {"full answer",
       R"({"symbol":"BBCA","start":"2025-01-01","end":"2025-01-31","data":[)"
       R"({"date":"2025-01-02","net_foreign_inflow":123},)"
       R"({"date":"2025-01-03","net_foreign_inflow":-9223372036854775808},)"
       R"({"date":"2025-01-06","net_foreign_inflow":9223372036854775807}]})",
       {"BBCA",
        "2025-01-01",
        "2025-01-31",
        {{"2025-01-02", 123}, {"2025-01-03", kMin}, {"2025-01-06", kMax}}}},
      {"empty data in white space", " \t\r\n{\"data\" : [ ] } \n", {}},
      {"empty data", R"({"symbol":"X","data":[]})", {"X", "", "", {}}},
      {"nulls leave zero values",
       R"({"symbol":null,"start":null,"end":null,)"
       R"("data":[{"date":"2025-01-02","net_foreign_inflow":null},{"date":"2025-01-03"}]})",
       {"", "", "", {{"2025-01-02", 0}, {"2025-01-03", 0}}}},
      {"a later list replaces a null data", R"({"data":null,"Data":[]})", {}},
      {"unknown members skipped whatever they hold",
       R"({"extra":{"symbol":"no","data":[1,{"x":[[],{}]}]},"symbol":"A","list":[[{"date":"no"}]],)"
       R"("data":[{"date":"2025-01-02","gross":2.5,"net_foreign_inflow":7,"flags":[true,null],"o":{}}],)"
       R"("n":-1.5e-300,"s":"\u0000","b":false})",
       {"A", "", "", {{"2025-01-02", 7}}}},
      {"names ignore letter case",
       R"({"Symbol":"A","START":"s","eNd":"e","DATA":[{"DATE":"2025-01-02","Net_Foreign_Inflow":5}]})",
       {"A", "s", "e", {{"2025-01-02", 5}}}},
      {"unicode case folding (long s)",
       R"({"ſymbol":"A","ſtart":"s","data":[]})",
       {"A", "s", "", {}}},
      {"dotless i does not fold to i",
       R"({"data":[{"date":"2025-01-02","net_foreıgn_inflow":5}]})",
       {"", "", "", {{"2025-01-02", 0}}}},
      {"escaped member name", R"({"sym\u0062ol":"A","d\u0061ta":[]})", {"A", "", "", {}}},
      {"near names do not match", R"({"symbols":"A","sym":"B","data ":[1],"data":[]})", {}},
      {"later duplicate wins",
       R"({"symbol":"a","SYMBOL":"b","data":[{"date":"2025-01-02","DATE":"2025-01-03"}]})",
       {"b", "", "", {{"2025-01-03", 0}}}},
      {"a later null date leaves the date",
       R"({"data":[{"date":"2025-01-02","date":null}]})",
       {"", "", "", {{"2025-01-02", 0}}}},
      {"later null leaves the text",
       R"({"symbol":"a","symbol":null,"data":[]})",
       {"a", "", "", {}}},
      {"later data replaces the list",
       R"({"data":[{"date":"2025-01-02"},{"date":"2025-01-03"}],"data":[{"date":"2025-01-04"}]})",
       {"", "", "", {{"2025-01-04", 0}}}},
      {"minus zero is zero",
       R"({"data":[{"date":"2024-02-29","net_foreign_inflow":-0}]})",
       {"", "", "", {{"2024-02-29", 0}}}},
      {"escapes decoded, raw bytes kept",
       "{\"symbol\":\"q\\\"\\\\\\/"
       "\\b\\f\\n\\r\\t\\u0001\\u00e9\\ud83d\\ude00\",\"end\":\"\xff\xc0\",\"data\":[]}",
       {"q\"\\/\b\f\n\r\t\x01\xc3\xa9\xf0\x9f\x98\x80", "", "\xff\xc0", {}}},
      {"embedded NUL by escape", R"({"symbol":"a\u0000b","data":[]})", {"a\0b"s, "", "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeForeignFlow(c.body);
    // ASSERT, because the next line reads the value out of the result, which needs a success. A
    // failure here ends the test, so the cases after it do not run.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// One refused body and its error. The body is a std::string because some cases hold a NUL byte:
// "{}\0"s is three bytes long, while a C string would end after "{}" and give a different error.
struct DecodeFail {
  std::string body;
  std::string want;  // the whole error text
};

// Each body is refused with exactly its error text.
void expectRefused(std::span<const DecodeFail> cases) {
  for (const auto& c : cases) {
    // Some bodies run to megabytes, so the trace shows the first 100 bytes at most; a shorter
    // body, even an empty one, is shown whole.
    SCOPED_TRACE(c.body.substr(0, 100));
    auto got = DecodeForeignFlow(c.body);
    // The error text can be read only from a failure, hence ASSERT. It returns from this helper
    // alone: the calling test goes on with whatever follows its call.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Syntax errors: the body is rejected before any field is filled, and a syntax error anywhere
// wins over a type error earlier in the body.
TEST(DecodeForeignFlow, SyntaxErrors) {
  // Most bodies here also lack a data list, and some hold a value of the wrong type, yet the
  // syntax error is what comes out: {"symbol":5} x reports the x, not the 5. In 01 the number ends
  // after the 0, so the 1 arrives where a comma or brace is due. 1e400 lies beyond the range of a
  // double and is refused even though "a" is an unknown member.
  const DecodeFail cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"symbol":"BB)", "unexpected end of JSON input"},
      {R"({"data":[{"date":"d")", "unexpected end of JSON input"},
      {R"({"symbol":"A"} x)", "invalid character 'x' after top-level value"},
      {"{}\0"s, "invalid character '\\x00' after top-level value"},
      {"\0{}"s, "invalid character '\\x00' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{} // note", "invalid character '/' after top-level value"},
      {R"({"symbol":5} x)", "invalid character 'x' after top-level value"},
      {R"({"symbol":5,})", "invalid character '}' looking for beginning of object key string"},
      {R"([1] [)", "invalid character '[' after top-level value"},
      {R"({'symbol':"A"})", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"symbol" "A"})", "invalid character '\"' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"data":[{} {}]})", "invalid character '{' after array element"},
      {R"({"data":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":nUll})", "invalid character 'U' in literal null (expecting 'u')"},
      {R"({"a":NaN})", "invalid character 'N' looking for beginning of value"},
      {R"({"a":-})", "invalid character '}' in numeric literal"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":+1})", "invalid character '+' looking for beginning of value"},
      {"{\"a\":\"x\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"a\":\"x\ty\"}", "invalid character '\\t' in string literal"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"a":"\ud83d\ude0z"})", "invalid character 'z' in \\u hexadecimal character escape"},
      {R"({"a":"\ud800"})", "invalid \\u escape: unpaired surrogate in string literal"},
      {R"({"a":1e400})", "number 1e400 out of range"},
  };
  // The array converts to a span that carries its length, so a case can be added above without a
  // count to keep in step.
  expectRefused(cases);
}

// Values of the wrong JSON type, at the top level, in the members and inside points. Several
// bodies have no data list at all and still report the mismatch, so a type error takes precedence
// over the absent list.
TEST(DecodeForeignFlow, TypeErrors) {
  // An inflow must be written as a plain integer, whatever its value: 1.0, 1e3 and -0.0 are
  // refused, while -0 is accepted and read as 0. Numbers refused for their form or range are
  // quoted as written. For the cut, 62 ones and ".5" make 64 bytes and stay whole; 63 ones and
  // ".5" make 65, so the 5 gives way to the ellipsis.
  const DecodeFail cases[] = {
      {R"([])", "json: cannot unmarshal array into top-level value of type object"},
      {R"("BBCA")", "json: cannot unmarshal string into top-level value of type object"},
      {R"(5)", "json: cannot unmarshal number into top-level value of type object"},
      {R"(true)", "json: cannot unmarshal bool into top-level value of type object"},
      {R"({"symbol":5})", "json: cannot unmarshal number into symbol of type string"},
      {R"({"start":true})", "json: cannot unmarshal bool into start of type string"},
      {R"({"end":[]})", "json: cannot unmarshal array into end of type string"},
      {R"({"data":{}})", "json: cannot unmarshal object into data of type array"},
      {R"({"data":"x"})", "json: cannot unmarshal string into data of type array"},
      {R"({"data":[1]})", "json: cannot unmarshal number into data element of type object"},
      {R"({"data":[[]]})", "json: cannot unmarshal array into data element of type object"},
      {R"({"data":[{"date":20250101}]})", "json: cannot unmarshal number into date of type string"},
      {R"({"data":[{"net_foreign_inflow":"5"}]})",
       "json: cannot unmarshal string into net_foreign_inflow of type int64"},
      {R"({"data":[{"net_foreign_inflow":{}}]})",
       "json: cannot unmarshal object into net_foreign_inflow of type int64"},
      {R"({"data":[{"net_foreign_inflow":1.5}]})",
       "json: cannot unmarshal number 1.5 into net_foreign_inflow of type int64"},
      {R"({"data":[{"net_foreign_inflow":1.0}]})",
       "json: cannot unmarshal number 1.0 into net_foreign_inflow of type int64"},
      {R"({"data":[{"net_foreign_inflow":1e3}]})",
       "json: cannot unmarshal number 1e3 into net_foreign_inflow of type int64"},
      {R"({"data":[{"net_foreign_inflow":-0.0}]})",
       "json: cannot unmarshal number -0.0 into net_foreign_inflow of type int64"},
      {R"({"data":[{"net_foreign_inflow":9223372036854775808}]})",
       "json: cannot unmarshal number 9223372036854775808 into net_foreign_inflow of type int64"},
      {R"({"data":[{"net_foreign_inflow":-9223372036854775809}]})",
       "json: cannot unmarshal number -9223372036854775809 into net_foreign_inflow of type "
       "int64"},
      {R"({"data":[{"net_foreign_inflow":123456789012345678901234567890}]})",
       "json: cannot unmarshal number 123456789012345678901234567890 into net_foreign_inflow of "
       "type int64"},
      // The first mismatch in document order is the one reported.
      {R"({"symbol":1,"data":{}})", "json: cannot unmarshal number into symbol of type string"},
      // A quoted token is cut after 64 bytes; one of exactly 64 stays whole.
      {R"({"data":[{"net_foreign_inflow":)" + std::string(62, '1') + ".5}]}",
       "json: cannot unmarshal number " + std::string(62, '1') +
           ".5 into net_foreign_inflow of type int64"},
      {R"({"data":[{"net_foreign_inflow":)" + std::string(63, '1') + ".5}]}",
       "json: cannot unmarshal number " + std::string(63, '1') +
           ".\u2026 into net_foreign_inflow of type int64"},
      {R"({"data":[{"net_foreign_inflow":1.)" + std::string(1 << 20, '0') + "}]}",
       "json: cannot unmarshal number 1." + std::string(62, '0') +
           "\u2026 into net_foreign_inflow of type int64"},
  };
  expectRefused(cases);
}

// Every point names a real calendar day written YYYY-MM-DD, or the whole answer is refused,
// naming the point and its date (quoted with the payload's escaping, cut after 64 bytes).
TEST(DecodeForeignFlow, EveryPointHasADay) {
  // A valid point placed first, so that the faulty one has index 1 and the expected texts show
  // that points are counted from 0.
  const std::string ok = R"({"date":"2025-01-02","net_foreign_inflow":1})";
  // Builds an answer whose second point is the given JSON text. The text is inserted as it is, so
  // it can also be something other than an object, such as null.
  auto second = [&](const std::string& point) {
    return R"({"symbol":"BBCA","data":[)" + ok + "," + point + "]}";
  };
  const DecodeFail cases[] = {
      {R"({"data":[{}]})", "data[0]: date missing or null"},
      {second(R"({"net_foreign_inflow":5})"), "data[1]: date missing or null"},
      {second(R"({"date":null,"net_foreign_inflow":5})"), "data[1]: date missing or null"},
      {second("null"), "data[1]: date missing or null"},
      {second(R"({"date":""})"), R"(data[1]: date "" is not a calendar day written YYYY-MM-DD)"},
      {second(R"({"date":"2025-02-30"})"),
       R"(data[1]: date "2025-02-30" is not a calendar day written YYYY-MM-DD)"},
      {second(R"({"date":"2025-1-5"})"),
       R"(data[1]: date "2025-1-5" is not a calendar day written YYYY-MM-DD)"},
      {second(R"({"date":"2025-01-02 "})"),
       R"(data[1]: date "2025-01-02 " is not a calendar day written YYYY-MM-DD)"},
      {second(R"({"date":"2025-01-0\u0007\n<"})"),
       R"(data[1]: date "2025-01-0\u0007\n\u003c" is not a calendar day written YYYY-MM-DD)"},
      {second(R"({"date":")" + std::string(1 << 20, '9') + R"("})"),
       "data[1]: date \"" + std::string(64, '9') +
           "\u2026\" is not a calendar day written YYYY-MM-DD"},
      // Points are numbered within the list that counts: a later "data" replaces the first.
      {R"({"data":[{"date":"2025-01-02"},{"date":"2025-01-03"}],"data":[{"date":"x"}]})",
       R"(data[0]: date "x" is not a calendar day written YYYY-MM-DD)"},
      // The first fault in document order is the one reported; a syntax error still wins.
      {R"({"data":[{}],"symbol":5})", "data[0]: date missing or null"},
      {R"({"symbol":5,"data":[{}]})", "json: cannot unmarshal number into symbol of type string"},
      {R"({"data":[{}],"x":tru})", "invalid character '}' in literal true (expecting 'e')"},
  };
  expectRefused(cases);
}

// An answer is an object with a "data" array; an answer without its list says nothing about
// the days, so it is refused rather than read as a day without trades.
TEST(DecodeForeignFlow, AnAnswerHoldsItsDataList) {
  // Shared by the bodies whose only fault is the absent list, whether data was left out, was null,
  // or was taken away by a later null.
  const std::string missing = "data missing or null";
  // A top-level null is a type error, unlike {}, which is an object without its list. A null after
  // a list behaves differently for data than for text members: it removes the earlier list,
  // whereas a null symbol leaves the earlier symbol in place.
  const DecodeFail cases[] = {
      {"null", "json: cannot unmarshal null into top-level value of type object"},
      {" null ", "json: cannot unmarshal null into top-level value of type object"},
      {"{}", missing},
      {" \t\r\n{ } \n", missing},
      {R"({"data":null})", missing},
      {R"({"symbol":"BBCA","start":"2025-01-01","end":"2025-01-31"})", missing},
      // The last "data" counts: a later null takes the list away.
      {R"({"data":[{"date":"2025-01-02"}],"DATA":null})", missing},
      // Only a member of the answer itself: not one inside another member or a near name.
      {R"({"x":{"data":[]},"data ":[],"datas":[]})", missing},
      // A syntax or type error anywhere still wins.
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"symbol":5})", "json: cannot unmarshal number into symbol of type string"},
  };
  expectRefused(cases);
}

// With today given, a point dated after it refuses the whole answer, naming the point; the
// days are compared as days, across months and years.
TEST(DecodeForeignFlow, NoPointAfterToday) {
  // The first point is dated 2025-12-30, before today, so a refusal can only concern the second
  // point, data[1], which takes the date under test.
  auto body = [](std::string_view lastDate) {
    return R"({"data":[{"date":"2025-12-30","net_foreign_inflow":1},{"date":")" +
           std::string(lastDate) + R"(","net_foreign_inflow":2}]})";
  };
  // The last day of a year, so that the next day, 2026-01-01, has a smaller month and day than
  // today. Comparing months or days without the year first would let it pass.
  const base::CivilDate today{2025, 12, 31};
  // The bound includes today itself: a point dated 2025-12-31 is accepted.
  auto onTheDay = DecodeForeignFlow(body("2025-12-31"), today);
  ASSERT_TRUE(onTheDay.ok()) << onTheDay.error().Text();
  EXPECT_EQ(onTheDay->Data.back(), (ForeignPoint{"2025-12-31", 2}));

  // Each date goes through both decoding functions, and both must give the same text.
  struct Case {
    const char* date;
    std::string want;
  } cases[] = {
      {"2026-01-01", R"(data[1]: date "2026-01-01" is after today (2025-12-31))"},
      {"2099-01-01", R"(data[1]: date "2099-01-01" is after today (2025-12-31))"},
      {"9999-12-31", R"(data[1]: date "9999-12-31" is after today (2025-12-31))"},
      // A date that is no day is reported as such, bound or not.
      {"2026-02-30", R"(data[1]: date "2026-02-30" is not a calendar day written YYYY-MM-DD)"},
  };
  for (const auto& c : cases) {
    auto got = DecodeForeignFlow(body(c.date), today);
    ASSERT_FALSE(got.ok()) << c.date;
    EXPECT_EQ(got.error().Text(), c.want);
    // In-place decoding works in the caller's string, so it gets a body built for it alone.
    std::string copy = body(c.date);
    auto inPlace = DecodeForeignFlowInPlace(copy, today);
    ASSERT_FALSE(inPlace.ok()) << c.date;
    EXPECT_EQ(inPlace.error().Text(), c.want);
  }
  // The first fault in document order is the one reported.
  auto first =
      DecodeForeignFlow(R"({"data":[{"date":"2026-01-05"},{"date":"2025-13-01"}]})", today);
  // Both points are at fault, the second with a month 13. The first one's date is a real day but
  // later than today, and it is the one named, so the bound is applied along with the day check
  // and not in a later pass.
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text(), R"(data[0]: date "2026-01-05" is after today (2025-12-31))");
  // Without today, any real day is accepted.
  EXPECT_TRUE(DecodeForeignFlow(body("9999-12-31")).ok());
}

// What would be stored is never longer than an answer may be.
TEST(DecodeForeignFlow, PayloadWithinTheAnswerLimit) {
  // The limit is written out as a number here, while the bodies below are sized from
  // kMaxBodyBytes; the two have to agree.
  const std::string refused = "payload would be longer than the answer limit of 8388608 bytes";
  // {"symbol":"S...","start":"","end":"","data":[]} is 43 bytes beside the symbol.
  const std::string head = R"({"symbol":")", tail = R"(","start":"","end":"","data":[]})";
  // An S needs no escaping, so the payload is as long as this body: 43 bytes plus kMaxBodyBytes -
  // 43 makes the limit exactly, which is still accepted.
  const std::string atLimit = head + std::string(kMaxBodyBytes - 43, 'S') + tail;
  auto flow = DecodeForeignFlow(atLimit);
  ASSERT_TRUE(flow.ok()) << flow.error().Text();
  EXPECT_EQ(EncodeForeignFlow(*flow).size(), kMaxBodyBytes);
  // The size function has to agree with the length of the text that the encoder really writes.
  EXPECT_EQ(EncodedForeignFlowSize(*flow), kMaxBodyBytes);

  // With 42 in place of 43 the payload is one byte too long. The second body is itself well below
  // the limit: 8388608 / 6 gives 1398101 signs, 1398144 bytes with the rest. Stored at six bytes a
  // sign, they make 8388606, and the 43 bytes around them go over.
  const DecodeFail cases[] = {
      {head + std::string(kMaxBodyBytes - 42, 'S') + tail, refused},
      // Escaping inflates: "<" is stored as \u003c.
      {head + std::string(kMaxBodyBytes / 6, '<') + tail, refused},
  };
  expectRefused(cases);

  // Points with dates: each is stored as at least 45 bytes.
  std::string many = R"({"data":[)";
  // The 45 bytes are a point with an inflow of 0 and its comma. The loop runs 186414 times because
  // of the <=, and 186414 * 45 is 8388630, just over the limit. The body stays near 4.1 million
  // bytes, since its points leave the inflow out.
  for (size_t i = 0; i <= kMaxBodyBytes / 45; ++i) {
    if (i > 0) many += ',';
    many += R"({"date":"2025-01-02"})";
  }
  many += "]}";
  const DecodeFail points[] = {{many, refused}};
  expectRefused(points);
}

TEST(DecodeForeignFlow, NestingDepthIsBounded) {
  auto nested = [](size_t levels) {  // an unknown member holding `levels - 1` arrays
    // The outer object is the first level, which is why there is one array fewer than levels.
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           R"(,"data":[]})";
  };
  // Exactly the limit is accepted. The arrays sit in an unknown member, so skipped values count
  // towards the depth too.
  EXPECT_TRUE(DecodeForeignFlow(nested(kMaxJSONDepth)).ok());
  // The row of 8 << 20 opening brackets is also unfinished, but the depth is exceeded long before
  // the end is reached, so that is the error given.
  const DecodeFail cases[] = {
      {nested(kMaxJSONDepth + 1), "JSON nested deeper than 512 levels"},
      {std::string(8 << 20, '['), "JSON nested deeper than 512 levels"},
      // A syntax error before the limit is reached is the one reported.
      {"[1 " + std::string(1000, '['), "invalid character '[' after array element"},
  };
  expectRefused(cases);
}

// In-place decoding gives what decoding a copy gives, errors and their quotes included.
TEST(DecodeForeignFlow, InPlaceIsTheSame) {
  // One body is accepted and three are refused. The refused ones have escapes ahead of or at the
  // fault: a decoded escape is shorter than its written form, so writing it back into the buffer
  // must not disturb what a later error reports. The checks after the loop pick bodies by index,
  // so their order matters.
  const std::string bodies[] = {
      R"({"symbol":"a\"\u00e9\n","data":[{"date":"2025-01-02","net_foreign_inflow":-7}]})",
      R"({"symbol":"a\n\t\u0041b","x":"\u12g4"})",
      R"({"symbol":"\n\n\n\n","a":tru})",
      R"({"symbol":"\n\n\n\n","data":[{"date":"20\u0032\u0035-01-32"}]})",
  };
  for (const std::string& body : bodies) {
    // The in-place call may overwrite its string, and the plain call below still needs the body as
    // written.
    std::string copy = body;
    auto inPlace = DecodeForeignFlowInPlace(copy);
    auto plain = DecodeForeignFlow(body);
    // Both must succeed or both must fail before either side is read, because the value and the
    // error each exist in one of the two outcomes only.
    ASSERT_EQ(inPlace.ok(), plain.ok()) << body;
    if (plain.ok()) {
      EXPECT_EQ(*inPlace, *plain);
    } else {
      EXPECT_EQ(inPlace.error().Text(), plain.error().Text());
    }
  }
  // Fixed texts as well, since the loop would also pass if both functions gave the same wrong
  // error.
  EXPECT_EQ(DecodeForeignFlow(bodies[1]).error().Text(),
            "invalid character 'g' in \\u hexadecimal character escape");
  EXPECT_EQ(DecodeForeignFlow(bodies[3]).error().Text(),
            R"(data[0]: date "2025-01-32" is not a calendar day written YYYY-MM-DD)");
}

// Every escaping case of the payload writer, byte for byte.
TEST(EncodeForeignFlow, GoldenPayload) {
  ForeignFlow flow;
  flow.Symbol =
      "q\" b\\ /\b\f\n\r\t\x01\x1f\x7f<>&\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xf0\x9f\x98\x80";
  // Invalid UTF-8: a stray byte, an overlong "/", a surrogate, a code point above U+10FFFF,
  // a cut three-byte and a cut four-byte sequence, a lone continuation byte.
  flow.Start =
      "\xff|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82|\xf0\x9f\x98"
      "a|\x80";
  flow.End = "";
  // Both ends of the range and a zero, which must be written out and not left off.
  flow.Data = {{"2025-01-02", kMin}, {"2025-01-03", 0}, {"2025-01-06", kMax}};
  const std::string want =
      R"({"symbol":"q\" b\\ /\b\f\n\r\t\u0001\u001f)"
      "\x7f"
      R"(\u003c\u003e\u0026\u2028\u2029)"
      "\xc3\xa9\xf0\x9f\x98\x80"
      R"(",)"
      R"("start":"\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|)"
      R"(\ufffd\ufffd|\ufffd\ufffd\ufffda|\ufffd",)"
      R"("end":"","data":[{"date":"2025-01-02","net_foreign_inflow":-9223372036854775808},)"
      R"({"date":"2025-01-03","net_foreign_inflow":0},)"
      R"({"date":"2025-01-06","net_foreign_inflow":9223372036854775807}]})";
  EXPECT_EQ(EncodeForeignFlow(flow), want);
  // Checks the size against text full of escapes and replacements, where the stored length differs
  // from that of the fields.
  EXPECT_EQ(EncodedForeignFlowSize(flow), want.size());

  // An empty record still writes all its members, with data as [] and not null; the decoder would
  // refuse a null.
  EXPECT_EQ(EncodeForeignFlow(ForeignFlow{}), R"({"symbol":"","start":"","end":"","data":[]})");
}

// The payload holds only the known members, in their fixed order, whatever the answer held.
TEST(EncodeForeignFlow, DropsExtraMembers) {
  // Members in another order, in other letter case, with blanks and with extras at both levels, so
  // that nothing of the input's layout can pass into the payload unnoticed.
  auto flow = DecodeForeignFlow(
      R"({ "data": [ {"net_foreign_inflow": -5, "extra": [1], "DATE": "2025-01-02"} ],)"
      R"( "End": "2025-01-31", "source": "x", "symbol": "BBCA", "start": "2025-01-01" })");
  ASSERT_TRUE(flow.ok());
  EXPECT_EQ(EncodeForeignFlow(*flow), R"({"symbol":"BBCA","start":"2025-01-01","end":"2025-01-31",)"
                                      R"("data":[{"date":"2025-01-02","net_foreign_inflow":-5}]})");
}

TEST(EncodeForeignFlow, DecodesBackToTheSameRecord) {
  std::string allASCII;
  // Stops at 0x7f because a lone byte from 0x80 up is not valid UTF-8 and would come back as
  // U+FFFD. NUL is left to the "\0nul" text below.
  for (int b = 1; b < 0x80; ++b) allASCII.push_back(static_cast<char>(b));
  // To come back equal, the texts must be valid UTF-8 and the points must have real dates; the
  // start and end of the record may be any text. U+FFFD itself and U+10FFFF, the highest code
  // point, are among them.
  const ForeignFlow records[] = {
      {},
      {"BBCA",
       "2025-01-01",
       "2025-01-31",
       {{"2025-01-02", -1}, {"2025-01-03", kMin}, {"2025-01-06", kMax}}},
      {allASCII,
       "\0nul"s,
       "\xe2\x80\xa8 \xe2\x80\xa9 \xef\xbf\xbd \xf4\x8f\xbf\xbf",
       {{"2025-01-02", 1}}},
  };
  for (const auto& r : records) {
    std::string payload = EncodeForeignFlow(r);
    auto back = DecodeForeignFlow(payload);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, r) << payload;
  }
  // Invalid bytes come back as U+FFFD, one per byte.
  ForeignFlow bad{
      "a\xff\xfe"
      "b",
      "",
      "",
      {}};
  // The one case where the round trip does not give the record back: the bytes 0xff and 0xfe are
  // replaced while encoding, and the decoder then reads ordinary U+FFFD characters.
  auto back = DecodeForeignFlow(EncodeForeignFlow(bad));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Symbol,
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
}

TEST(AppendJSONString, AppendsToWhatIsThere) {
  // Text already in the string must survive, since the function adds to its end. It writes the
  // surrounding quotes itself and escapes as the payload does.
  std::string out = "x=";
  AppendJSONString(out, "a<b");
  EXPECT_EQ(out, R"(x="a\u003cb")");
}

}  // namespace
}  // namespace sectors
