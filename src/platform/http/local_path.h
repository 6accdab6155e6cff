// Whether a redirect target stays on the host that sends it: a path that
// begins with exactly one "/" ("//x" and "/\x" name another host to a
// browser), with no control characters or spaces (browsers drop tabs and
// line breaks from a URL before reading it, so "/\t/x" is "//x"), judged on
// the text as given and once more percent-decoded, so that an encoded form
// ("/%2F/x") of a refused one is refused too.
#pragma once

#include <string_view>

namespace http {

bool isLocalPath(std::string_view target);

}  // namespace http
