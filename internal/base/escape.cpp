#include "internal/base/escape.h"
namespace base {
std::string EscapeLogText(std::string_view text) { return std::string(text); }
}
