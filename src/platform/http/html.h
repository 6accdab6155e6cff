// Escaping of text for the small HTML bodies written without templates.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Appends `s` with &, <, >, " and ' written as character references, so it
// is safe in element content and in quoted attribute values.
void appendHtmlEscaped(std::string& out, std::string_view s);

}  // namespace http
