// The process log: whole lines on standard error, each prefixed with the local
// date and time ("2031/01/05 09:07:03 message").
#pragma once

#include <string_view>

namespace logging {

// Writes one whole line; concurrent callers never interleave.
void line(std::string_view message);

// printf-style formatting of one line (g++ 12 has no <format>).
void printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace logging
