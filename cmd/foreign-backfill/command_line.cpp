#include "cmd/foreign-backfill/command_line.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "internal/base/escape.h"
#include "internal/base/names.h"
#include "internal/base/utf8.h"

namespace backfill {
namespace {

constexpr size_t kEchoedChars = 64;  // an echoed argument is cut after this many characters
constexpr size_t kHelpWidth = 80;    // the columns --help fits in

// The text of --help around the options' rows.
constexpr char kAbout[] =
    R"(Brings the daily net foreign inflow of the N tickers with the highest close in
the database's universe up to date from the market-data API (the last 30 days),
then exits. N is a positive decimal number; anything else, or none, means 400.
Options go anywhere on the line; N is the first argument that is neither an
option nor an option's value.

)";
constexpr char kEnvironment[] = R"(
Environment:
  DB_PATH                   the SQLite database (a regular file, a path or a
                            file: URI; empty: a private temporary one). After
                            '?', connection parameters: _busy_timeout=MS,
                            _txlock=deferred|immediate|exclusive,
                            _pragma=NAME(VALUE), vfs=NAME
  SECTORS_API_KEY           the API key; when it is not set at all, the systemd
                            credential sectors-api-key (the file of that name
                            in CREDENTIALS_DIRECTORY, which the unit's
                            LoadCredential= fills from
                            /etc/foreign-backfill/api-key); without a key every
                            ticker fails
  FOREIGN_BACKFILL_METRICS  a file to write run metrics to (Prometheus text
                            format); never the database or a file it did not
                            write
  FOREIGN_BACKFILL_UNIT     set by the packaged service unit: --dry-run, --help
                            and --version are refused there

One run at a time per database: a second one exits 1 at once. An answer is
stored whole or not at all: one with a point whose date is not a real day
written YYYY-MM-DD fails its ticker, and so does one whose stored form would
pass the 8 MiB answer limit. An argument that only looks like an option
(another dash such as '—', an invisible character or a blank before the
dashes) is refused like an unknown one, never read as N.

Exit status: 0 when the run reaches its summary; 1 when another run holds the
database or the store cannot be opened, migrated, read or written;
2 for an unknown option, a bad or repeated option value, or under the service
unit an option that fetches nothing (nothing is run); 128 + the signal's number
when stopped by a signal (143 for SIGTERM, 130 for SIGINT, 129 for SIGHUP).

Full reference: see foreign-backfill(1).
)";

// Characters drawn as a dash that Unicode does not class as dashes (category Pd, read from
// utf8proc): minus signs, a hyphen bullet, box-drawing and stroke lines, the prolonged
// sound mark and the CJK and Hangul strokes that an input method gives for "-".
constexpr auto kDashLookAlikes = std::to_array<char32_t>({
    0x02D7,  // MODIFIER LETTER MINUS SIGN
    0x1173,  // HANGUL JUNGSEONG EU
    0x207B,  // SUPERSCRIPT MINUS
    0x208B,  // SUBSCRIPT MINUS
    0x2043,  // HYPHEN BULLET
    0x2212,  // MINUS SIGN
    0x23AF,  // HORIZONTAL LINE EXTENSION
    0x2500,  // BOX DRAWINGS LIGHT HORIZONTAL
    0x2501,  // BOX DRAWINGS HEAVY HORIZONTAL
    0x2796,  // HEAVY MINUS SIGN
    0x2F00,  // KANGXI RADICAL ONE
    0x30FC,  // KATAKANA-HIRAGANA PROLONGED SOUND MARK
    0x3161,  // HANGUL LETTER EU
    0x31D0,  // CJK STROKE H
    0x4E00,  // CJK UNIFIED IDEOGRAPH-4E00 (one)
    0xFF70,  // HALFWIDTH KATAKANA-HIRAGANA PROLONGED SOUND MARK
    0xFFDA,  // HALFWIDTH HANGUL LETTER EU
});

constexpr char32_t kSoftHyphen = 0x00AD;
constexpr char32_t kBrailleBlank = 0x2800;

utf8proc_category_t categoryOf(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool isDashLike(char32_t cp) {
  // A soft hyphen is drawn as a hyphen when it is drawn at all.
  if (cp == kSoftHyphen || categoryOf(cp) == UTF8PROC_CATEGORY_PD) return true;
  return std::find(kDashLookAlikes.begin(), kDashLookAlikes.end(), cp) != kDashLookAlikes.end();
}

// White space, format characters (Cf: zero-width space, byte-order mark, word joiner,
// bidirectional marks) and the other default-ignorable characters: nothing a reader sees.
bool isInvisible(char32_t cp) {
  if (cp == kSoftHyphen) return false;  // a dash (see isDashLike)
  if (base::IsSpace(cp) || cp == kBrailleBlank) return true;
  const auto category = categoryOf(cp);
  if (category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_ZS ||
      category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP) {
    return true;
  }
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->ignorable;
}

// `s` after the invisible characters it starts with.
std::string_view skipInvisible(std::string_view s) {
  for (;;) {
    const base::Rune r = base::DecodeRune(s);
    if (r.len == 0 || !isInvisible(r.cp)) return s;
    s.remove_prefix(r.len);
  }
}

// The length in bytes of the dash ("-" or a dash-like character) that `s` starts with; 0
// when it starts with none.
size_t dashAt(std::string_view s) {
  if (s.starts_with('-')) return 1;
  const base::Rune r = base::DecodeRune(s);
  return r.len > 0 && isDashLike(r.cp) ? r.len : 0;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when `arg` reads as an option (see ParseCommandLine).
bool isOptionLike(std::string_view arg) {
  const std::string_view s = skipInvisible(arg);
  if (s.empty()) return false;
  if (s[0] != '-') return dashAt(s) > 0;
  const std::string_view rest = skipInvisible(s.substr(1));
  return !rest.empty() && (isASCIILetter(rest[0]) || dashAt(rest) > 0);
}

std::string echo(std::string_view arg) { return EchoArgument(arg); }

std::string refusal(std::string_view text) {
  return "foreign-backfill: " + std::string(text) + "\nTry 'foreign-backfill --help'.\n";
}

// The row whose name (or short name) `arg` is exactly, or, for an option with a value, that
// `arg` starts with followed by "="; null for none.
const OptionRow* rowFor(std::string_view arg) {
  for (const OptionRow& row : kOptions) {
    if (arg == row.name || (!row.shortName.empty() && arg == row.shortName)) return &row;
    if (!row.value.empty() && arg.starts_with(row.name) && arg.size() > row.name.size() &&
        arg[row.name.size()] == '=') {
      return &row;
    }
  }
  return nullptr;
}

// The option that an unknown `arg` resembles: the same name behind other dashes, invisible
// characters or blanks ("—dry-run", "\u200b--dry-run"), or a name at most two edits away
// ("--hlep"); null for none.
const OptionRow* resembled(std::string_view arg) {
  std::string_view s = arg;
  for (;;) {
    const std::string_view visible = skipInvisible(s);
    const size_t n = dashAt(visible);
    if (n == 0) {
      s = visible;
      break;
    }
    s = visible.substr(n);
  }
  s = s.substr(0, s.find('='));
  if (s.empty()) return nullptr;
  for (const OptionRow& row : kOptions) {
    if (!row.shortName.empty() && s == row.shortName.substr(1)) return &row;
  }
  static constexpr auto kNames = [] {
    std::array<std::string_view, kOptions.size()> names;
    for (size_t i = 0; i < kOptions.size(); ++i) names[i] = kOptions[i].name.substr(2);
    return names;
  }();
  // A short word ("-x") resembles nothing in particular, unless it is a name itself.
  const size_t length = s.size();
  const auto at = base::Nearest(s, kNames, 2, false, [length](std::string_view, size_t edits) {
    return length >= 4 || edits == 0;
  });
  return at ? &kOptions[*at] : nullptr;
}

// The value of an option written apart: the argument after `i`, unless that is missing or
// reads as an option itself.
std::optional<std::string_view> valueAfter(const std::vector<std::string>& args, size_t i) {
  if (i + 1 >= args.size() || isOptionLike(args[i + 1])) return std::nullopt;
  return args[i + 1];
}

constexpr uint64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// What `row` given with `value` (empty for an option that takes none) does to `line`, or why
// it cannot (the refusal's text without the program's name). The one place an option acts.
std::string apply(const OptionRow& row, std::string_view value, base::CivilDate today,
                  CommandLine& line) {
  switch (row.option) {
    case Option::kHelp:
      // The first of --help and --version is the one that answers.
      if (!line.version) line.help = true;
      return "";
    case Option::kVersion:
      if (!line.help) line.version = true;
      return "";
    case Option::kIncremental:
      line.incremental = true;
      return "";
    case Option::kDryRun:
      line.dryRun = true;
      return "";
    case Option::kSince: {
      const auto day = base::ParseDate(value);
      if (!day) return "--since: '" + echo(value) + "' is not " + std::string(row.rule);
      if (base::DaysFromCivil(*day) < base::DaysFromCivil(kEarliestSince)) {
        return "--since: '" + echo(value) + "' is before " + base::FormatDate(kEarliestSince) +
               ", the earliest day it loads";
      }
      if (base::DaysFromCivil(*day) > base::DaysFromCivil(today)) {
        return "--since: '" + echo(value) + "' is after today";
      }
      line.since = *day;
      line.incremental = true;
      return "";
    }
    case Option::kMaxCredits: {
      const auto n = base::ParseDigits(value, kMaxInt64);
      if (!n) return "--max-credits: '" + echo(value) + "' is not a whole number of credits";
      if (n->tooLarge) {
        return "--max-credits: '" + echo(value) + "' is too large (at most " +
               std::to_string(kMaxInt64) + ")";
      }
      line.maxCredits = static_cast<int64_t>(n->value);
      return "";
    }
    case Option::kPass: {
      const size_t slash = value.find('/');
      const auto k = base::ParseDigits(value.substr(0, slash), 99);
      const auto n = slash == std::string_view::npos
                         ? std::nullopt
                         : base::ParseDigits(value.substr(slash + 1), 99);
      if (!k || !n || k->tooLarge || n->tooLarge || k->value < 1 || k->value > n->value) {
        return "--pass: '" + echo(value) + "' is not " + std::string(row.rule);
      }
      line.pass = std::string(value);
      return "";
    }
  }
  return "";
}

// Walks the arguments as the parser reads them: `onOption(i, row)` for each option (null
// row for an unknown one), `onOperand(i)` for each argument that is neither an option nor
// the value of one written apart.
template <class OnOption, class OnOperand>
void walk(const std::vector<std::string>& args, OnOption onOption, OnOperand onOperand) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!isOptionLike(arg)) {
      onOperand(i);
      continue;
    }
    const OptionRow* row = rowFor(arg);
    onOption(i, row);
    // A value written apart is taken from the next argument, which is then no operand.
    if (row != nullptr && !row->value.empty() && arg == row->name && valueAfter(args, i)) {
      ++i;
    }
  }
}

// `text` (one paragraph of ASCII words) in lines of at most `width` characters.
std::vector<std::string_view> wrap(std::string_view text, size_t width) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    if (text.size() <= width) {
      lines.push_back(text);
      break;
    }
    size_t cut = text.rfind(' ', width);
    if (cut == std::string_view::npos || cut == 0) cut = text.find(' ');
    if (cut == std::string_view::npos) cut = text.size();
    lines.push_back(text.substr(0, cut));
    text = cut < text.size() ? text.substr(cut + 1) : std::string_view();
  }
  return lines;
}

}  // namespace

std::string EchoArgument(std::string_view arg) {
  std::string out;
  size_t at = 0, plain = 0;  // plain: where the text still to escape as it is begins
  for (size_t chars = 0; at < arg.size() && chars < kEchoedChars; ++chars) {
    const base::Rune r = base::DecodeRune(arg.substr(at));
    // What cannot be seen is named, so that the reader sees why the argument was refused;
    // controls and bytes that are no UTF-8 are the log's escaping's.
    if (r.len > 0 && r.cp >= 0xA0 && (isInvisible(r.cp) || r.cp == kSoftHyphen)) {
      out += base::EscapeLogText(arg.substr(plain, at - plain));
      out += base::Sprintf(r.cp > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(r.cp));
      plain = at + r.len;
    }
    at += std::max<size_t>(1, r.len);
  }
  out += base::EscapeLogText(arg.substr(plain, at - plain));
  if (at < arg.size()) out += "\u2026";
  return out;
}

const OptionRow& RowOf(Option option) {
  for (const OptionRow& row : kOptions) {
    if (row.option == option) return row;
  }
  return kOptions.front();  // not reached: every option has a row (see the test)
}

base::Error fmtSscan(std::string_view s, int64_t* value) {
  const auto digits = base::ParseDigits(s, kMaxInt64);
  if (!digits) return errBad;
  *value = static_cast<int64_t>(digits->value);
  return base::OK();
}

CommandLine ParseCommandLine(const std::vector<std::string>& args, base::CivilDate today,
                             bool underUnit) {
  CommandLine line;
  std::optional<size_t> operand;
  // The value each option with one was given, by row, to refuse a second.
  std::array<std::optional<std::string>, kOptions.size()> given;
  walk(
      args,
      [&](size_t i, const OptionRow* row) {
        if (line.refusal) return;
        const std::string& arg = args[i];
        if (row == nullptr) {
          std::string text = "unknown option '" + echo(arg) + "'";
          if (const OptionRow* like = resembled(arg)) {
            text += "\nforeign-backfill: did you mean '" + std::string(like->name) + "'?";
          }
          line.refusal = refusal(text);
          return;
        }
        if (underUnit && row->fetchesNothing) {
          line.refusal = "foreign-backfill: " + echo(arg) +
                         " is refused under the service unit (FOREIGN_BACKFILL_UNIT is set): "
                         "every pass would end without fetching; take it out of "
                         "FOREIGN_BACKFILL_ARGS\n";
          return;
        }
        std::string_view value;
        if (!row->value.empty()) {
          std::optional<std::string_view> v;
          if (arg == row->name) {
            v = valueAfter(args, i);
          } else {
            v = std::string_view(arg).substr(row->name.size() + 1);
          }
          if (!v) {
            line.refusal =
                refusal(std::string(row->name) + " needs a value: " + std::string(row->rule));
            return;
          }
          std::optional<std::string>& before = given[static_cast<size_t>(row - kOptions.data())];
          if (before) {
            line.refusal = refusal(std::string(row->name) + " is given twice ('" + echo(*before) +
                                   "', then '" + echo(*v) + "'): give it once");
            return;
          }
          before = std::string(*v);
          value = *v;
        }
        if (std::string why = apply(*row, value, today, line); !why.empty()) {
          line.refusal = refusal(why);
        }
      },
      [&operand](size_t i) {
        if (!operand) operand = i;
      });
  if (operand) {
    int64_t v = 0;
    if (fmtSscan(args[*operand], &v).ok() && v >= 1) {
      line.limit = v;
    } else {
      line.unreadLimit = args[*operand];
    }
  }
  return line;
}

std::string Usage() {
  std::string synopsis = "Usage: foreign-backfill [N]";
  std::string options;
  size_t width = 0;
  auto left = [](const OptionRow& row) {
    std::string s = row.shortName.empty() ? "    " : std::string(row.shortName) + ", ";
    s += row.name;
    if (!row.value.empty()) s += " " + std::string(row.value);
    return s;
  };
  for (const OptionRow& row : kOptions) width = std::max(width, left(row).size());
  const size_t indent = width + 4;
  for (const OptionRow& row : kOptions) {
    if (row.option != Option::kHelp && row.option != Option::kVersion) {
      std::string item = " [" + std::string(row.name);
      if (!row.value.empty()) item += " " + std::string(row.value);
      item += "]";
      // The synopsis wraps too, under its first option.
      const size_t lineStart = synopsis.rfind('\n') + 1;
      if (synopsis.size() - lineStart + item.size() > kHelpWidth) {
        synopsis += "\n" + std::string(std::string_view("Usage: foreign-backfill").size(), ' ');
      }
      synopsis += item;
    }
    std::string text = "  " + left(row);
    text.append(indent - text.size(), ' ');
    bool first = true;
    for (std::string_view l : wrap(row.help, kHelpWidth - indent)) {
      if (!first) text.append(indent, ' ');
      text += l;
      text += '\n';
      first = false;
    }
    options += text;
  }
  return synopsis + "\n\n" + kAbout + options + kEnvironment;
}

}  // namespace backfill
