// Double-quoted text with backslash escapes, as the listening line shows the
// base domain: quotes, backslashes and non-printable characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace text {

// "\"" + s + "\"" with \" \\ \a \b \f \n \r \t \v, \xNN for other ASCII
// controls and bytes that are not UTF-8, and \uNNNN or \UNNNNNNNN for
// non-printable characters beyond ASCII.
std::string quoted(std::string_view s);

}  // namespace text
