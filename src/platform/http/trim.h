// Trimming of header text by the blank set its grammar names.
#pragma once

#include <string_view>

namespace http {

// Optional white space of the header grammar: space and horizontal tab.
inline constexpr std::string_view kOws = " \t";
// OWS and line ends: the range and entity-tag scanners take values that
// callers may hand over with a line end still attached.
inline constexpr std::string_view kOwsAndLineEnds = " \t\r\n";

// `s` without the leading and trailing bytes that are in `blanks`.
constexpr std::string_view trimBlanks(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace http
