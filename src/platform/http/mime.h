// Content types of files, from their names alone: one table for the
// artifact hosts, uploads and the built-in static files.
#pragma once

#include <string_view>

namespace http {

// The content type for a file path (a stored path with "/" separators or a
// full file-system path); never empty, and valid for the life of the process.
// The extension is the text from the last "." of the final name to its end,
// lower-cased (Unicode). The built-in table decides first, then the system's
// registry (/etc/mime.types, with "; charset=utf-8" added to text/ types that
// carry no charset), then "application/octet-stream". Safe to call from any
// thread.
std::string_view mimeTypeFor(std::string_view path);

// The extension as mimeTypeFor finds it, before lower-casing: "" when the
// final name has no ".", else from the last "." on (".gz" for "a.tar.gz",
// "." for "file.").
std::string_view fileExtension(std::string_view path);

}  // namespace http
