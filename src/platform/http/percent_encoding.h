// Percent-encoding of text that goes into a URL: the unreserved characters
// (letters, digits, "-", ".", "_", "~") stay, and so do those a caller names
// for its part of the URL; every other byte becomes "%XX" (upper-case hex).
#pragma once

#include <string>
#include <string_view>

namespace http {

// What a path keeps besides the unreserved characters: its separators only,
// so that a link names the file whatever its name holds.
inline constexpr std::string_view kPathSeparators = "/";
// Every character that a path segment may hold as it is, and "/".
inline constexpr std::string_view kPathCharacters = "/!$&'()*+,;=:@";

void appendPercentEncoded(std::string& out, std::string_view s, std::string_view alsoKept);
std::string percentEncoded(std::string_view s, std::string_view alsoKept);

}  // namespace http
