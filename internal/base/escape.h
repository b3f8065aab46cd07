// Placeholder: replaced by the log-safe text encoder.
#pragma once
#include <string>
#include <string_view>
namespace base {
std::string EscapeLogText(std::string_view text);
}
