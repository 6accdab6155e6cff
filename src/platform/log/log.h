// The process log: whole lines on standard error, each prefixed with the local
// date and time ("2031/01/05 09:07:03 message").
#pragma once

#include <string_view>

namespace logging {

// Writes one whole line; concurrent callers never interleave.
void line(std::string_view message);

}  // namespace logging
