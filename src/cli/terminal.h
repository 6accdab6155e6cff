// Questions on the terminal. Login reads the user name and the password
// from the terminal when standard input is one (the password without echo),
// else one line each from standard input, so a CI job can pipe them in.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace cli {

bool stdinIsTerminal();
bool stderrIsTerminal();
// Columns of the terminal on standard error; 80 when unknown.
std::size_t terminalWidth();

// `text` (from the service or the folder) made safe to show on a terminal:
// control characters (C0, DEL, C1), the marks that turn text's direction and
// bytes that are not UTF-8 become '?', so that no escape sequence in an
// artifact's name, a file's name or a message reaches the terminal.
std::string printable(std::string_view text);

// One line without its line feed; on a terminal after `prompt` (on
// standard error), echoed or not. An error at the end of the input.
std::expected<std::string, std::string> ask(const std::string& prompt, bool echo);

}  // namespace cli
