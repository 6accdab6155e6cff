// The port a server listens on, written to a file for the programs that
// started it (PORT=0 leaves the choice to the system).
#pragma once

#include <expected>
#include <string>

namespace http {

// Writes `port` and a line feed to `path` in one step: a reader finds no
// file or the whole number, never part of it (a temporary file beside it
// is renamed over it). The error names the path and the cause.
std::expected<void, std::string> writePortFile(const std::string& path, unsigned short port);

}  // namespace http
