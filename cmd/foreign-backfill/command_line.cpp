#include "cmd/foreign-backfill/command_line.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "internal/base/escape.h"
#include "internal/base/utf8.h"

namespace backfill {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr size_t kEchoedChars = 64;  // an echoed argument is cut after this many characters

// The text of --help around the options' rows.
constexpr char kAbout[] =
    R"(Brings the daily net foreign inflow of the N tickers with the highest close in the
database's universe up to date from the market-data API (the last 30 days), then exits.
N is a positive decimal number; anything else, or none, means 400. Options go anywhere
on the line; N is the first argument that is neither an option nor an option's value.

)";
constexpr char kEnvironment[] = R"(
Environment:
  DB_PATH                   the SQLite database (a path or a file: URI; empty: a private
                            temporary one). After '?', connection parameters:
                            _busy_timeout=MS, _txlock=deferred|immediate|exclusive,
                            _pragma=NAME(VALUE), vfs=NAME
  SECTORS_API_KEY           the API key; when it is not set at all, the systemd credential
                            sectors-api-key (the file of that name in CREDENTIALS_DIRECTORY,
                            which the unit's LoadCredential= fills from
                            /etc/foreign-backfill/api-key); without a key every ticker fails
  FOREIGN_BACKFILL_METRICS  a file to write run metrics to (Prometheus text format);
                            never the database or a file it did not write

One run at a time per database: a second one exits 1 at once. An answer is stored
whole or not at all: one with a point whose date is not a real day written YYYY-MM-DD
fails its ticker, and so does one whose stored form would pass the 8 MiB answer limit.
An argument that only looks like an option (a typographic dash such as '—', a blank
before the dashes) is refused like an unknown one, never read as N.

Exit status: 0 when the run reaches its summary; 1 when another run holds the database
or the store cannot be opened, migrated, read or written; 2 for an unknown option or a
bad option value (nothing is run); 128 + the signal's number when stopped by a signal
(143 for SIGTERM, 130 for SIGINT, 129 for SIGHUP).

Full reference: see foreign-backfill(1).
)";

constexpr bool isDashLike(char32_t cp) {
  return (cp >= 0x2010 && cp <= 0x2015) || cp == 0x2212 || cp == 0xFE58 || cp == 0xFE63 ||
         cp == 0xFF0D;
}

// The length in bytes of the dash ("-" or a dash-like character) that `s` starts with; 0
// when it starts with none.
size_t dashAt(std::string_view s) {
  if (s.starts_with('-')) return 1;
  const base::Rune r = base::DecodeRune(s);
  return r.len > 0 && isDashLike(r.cp) ? r.len : 0;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view withoutLeadingBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

}  // namespace

std::string EchoArgument(std::string_view arg) {
  size_t at = 0;
  for (size_t chars = 0; at < arg.size() && chars < kEchoedChars; ++chars) {
    at += std::max<size_t>(1, base::DecodeRune(arg.substr(at)).len);
  }
  std::string out = base::EscapeLogText(arg.substr(0, at));
  if (at < arg.size()) out += "\u2026";
  return out;
}

namespace {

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

// Edit distance of two short ASCII texts (insertions, deletions, substitutions).
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The option that an unknown `arg` resembles: the same name behind other dashes or blanks
// ("—dry-run", " --dry-run"), or a name at most two edits away ("--hlep"); null for none.
const OptionRow* resembled(std::string_view arg) {
  std::string_view s = withoutLeadingBlanks(arg);
  while (size_t n = dashAt(s)) s.remove_prefix(n);
  s = s.substr(0, s.find('='));
  std::string name;
  for (char c : s) name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (name.empty()) return nullptr;
  const OptionRow* best = nullptr;
  size_t bestDistance = 3;
  for (const OptionRow& row : kOptions) {
    std::string_view candidate = row.name.substr(2);
    size_t d = distance(name, candidate);
    if (!row.shortName.empty() && name == row.shortName.substr(1)) d = 0;
    if (name.size() < 4 && d != 0) continue;  // "-x" resembles nothing in particular
    if (d < bestDistance) best = &row, bestDistance = d;
  }
  return best;
}

// The value of an option written apart: the argument after `i`, unless that is missing or
// reads as an option itself.
std::optional<std::string_view> valueAfter(const std::vector<std::string>& args, size_t i) {
  if (i + 1 >= args.size() || IsOptionLike(args[i + 1])) return std::nullopt;
  return args[i + 1];
}

// Reads a whole number of ASCII digits that fits in 64 bits; none otherwise.
std::optional<int64_t> wholeNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// What a value names, or why it cannot be used (the refusal's text without the program's
// name).
std::string readValue(Option option, std::string_view value, base::CivilDate today,
                      CommandLine& line) {
  switch (option) {
    case Option::kSince: {
      const auto day = base::ParseDate(value);
      if (!day) {
        return "--since: '" + echo(value) + "' is not " + std::string(RowOf(option).rule);
      }
      if (base::DaysFromCivil(*day) > base::DaysFromCivil(today)) {
        return "--since: '" + echo(value) + "' is after today";
      }
      line.since = *day;
      line.incremental = true;
      return "";
    }
    case Option::kMaxCredits: {
      const auto n = wholeNumber(value);
      if (!n) return "--max-credits: '" + echo(value) + "' is not a whole number of credits";
      line.maxCredits = n;
      return "";
    }
    case Option::kPass: {
      const size_t slash = value.find('/');
      const auto k = wholeNumber(value.substr(0, slash));
      const auto n =
          slash == std::string_view::npos ? std::nullopt : wholeNumber(value.substr(slash + 1));
      if (!k || !n || *k < 1 || *k > *n || *n > 99) {
        return "--pass: '" + echo(value) + "' is not " + std::string(RowOf(option).rule);
      }
      line.pass = std::string(value);
      return "";
    }
    case Option::kHelp:
    case Option::kVersion:
    case Option::kIncremental:
    case Option::kDryRun:
      break;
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
    if (!IsOptionLike(arg)) {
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

}  // namespace

const OptionRow& RowOf(Option option) {
  for (const OptionRow& row : kOptions) {
    if (row.option == option) return row;
  }
  return kOptions.front();  // not reached: every option has a row (see the test)
}

base::Error fmtSscan(std::string_view s, int64_t* value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return errBad;
    int digit = c - '0';
    if (!saturated && v > (kMax - digit) / 10) saturated = true;
    if (!saturated) v = v * 10 + digit;
  }
  if (s.empty()) return errBad;
  *value = saturated ? kMax : v;
  return base::OK();
}

bool IsOptionLike(std::string_view arg) {
  const std::string_view s = withoutLeadingBlanks(arg);
  if (s.empty()) return false;
  if (s[0] != '-') return dashAt(s) > 0;
  if (s.size() < 2) return false;
  return isASCIILetter(s[1]) || dashAt(s.substr(1)) > 0;
}

int64_t TickerLimit(const std::vector<std::string>& args) {
  std::optional<size_t> first;
  walk(
      args, [](size_t, const OptionRow*) {},
      [&first](size_t i) {
        if (!first) first = i;
      });
  int64_t v = 0;
  if (!first || !fmtSscan(args[*first], &v).ok() || v < 1) return kDefaultLimit;
  return v;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args, base::CivilDate today) {
  CommandLine line;
  std::optional<size_t> operand;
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
        switch (row->option) {
          case Option::kHelp:
            // The first of --help and --version is the one that answers.
            if (!line.version) line.help = true;
            return;
          case Option::kVersion:
            if (!line.help) line.version = true;
            return;
          case Option::kIncremental:
            line.incremental = true;
            return;
          case Option::kDryRun:
            line.dryRun = true;
            return;
          case Option::kSince:
          case Option::kMaxCredits:
          case Option::kPass:
            break;
        }
        std::optional<std::string_view> value;
        if (arg == row->name) {
          value = valueAfter(args, i);
        } else {
          value = std::string_view(arg).substr(row->name.size() + 1);
        }
        if (!value) {
          line.refusal =
              refusal(std::string(row->name) + " needs a value: " + std::string(row->rule));
          return;
        }
        if (std::string why = readValue(row->option, *value, today, line); !why.empty()) {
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
  for (const OptionRow& row : kOptions) {
    if (row.option != Option::kHelp && row.option != Option::kVersion) {
      synopsis += " [" + std::string(row.name);
      if (!row.value.empty()) synopsis += " " + std::string(row.value);
      synopsis += "]";
    }
    std::string text = "  " + left(row);
    text.append(width + 4 - text.size(), ' ');
    std::string_view help = row.help;
    for (bool first = true; !help.empty(); first = false) {
      const size_t end = help.find('\n');
      if (!first) text.append(width + 4, ' ');
      text += help.substr(0, end);
      text += '\n';
      help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
    }
    options += text;
  }
  return synopsis + "\n\n" + kAbout + options + kEnvironment;
}

}  // namespace backfill
