// The process log: whole lines on standard error, each prefixed with the local
// date and time ("2031/01/05 09:07:03 message").
#pragma once

#include <format>
#include <string_view>

namespace logging {

void line(std::string_view message);

template <class... A>
void printf(std::format_string<A...> fmt, A&&... args) {
  line(std::format(fmt, std::forward<A>(args)...));
}

}  // namespace logging
