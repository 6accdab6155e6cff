#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <iostream>

namespace cli {

namespace {

// The terminal's settings while echo is off, for a signal to put back.
termios gSaved{};
volatile std::sig_atomic_t gQuiet = 0;

void restoreAndResignal(int sig) {
  if (gQuiet) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, its code point checked
    // for overlong forms, surrogates and the range.
    const std::size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? (c <= 0xef ? 3 : 0) : c >= 0xc2 ? 2 : 0;
    char32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    bool valid = len != 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (p[i + k] & 0xc0) == 0x80;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    valid = valid && !(len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) &&
            !(len == 4 && (cp < 0x10000 || cp > 0x10ffff));
    if (!valid) {
      out += '?';
      ++i;
      continue;
    }
    const bool control = (cp >= 0x80 && cp <= 0x9f) || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
                         (cp >= 0x2066 && cp <= 0x2069);
    if (control) out += '?';
    else out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::size_t terminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

std::expected<std::string, std::string> ask(const std::string& prompt, bool echo) {
  const bool terminal = stdinIsTerminal();
  bool restore = false;
  if (terminal) {
    // Echo goes off before the prompt shows: what is typed after it is never echoed.
    if (!echo && ::tcgetattr(STDIN_FILENO, &gSaved) == 0) {
      termios quiet = gSaved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      for (int sig : kSignals) std::signal(sig, restoreAndResignal);
      gQuiet = 1;
      restore = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
  if (gQuiet) {
    gQuiet = 0;
    for (int sig : kSignals) std::signal(sig, SIG_DFL);
  }
  if (!got) return std::unexpected(std::string("no answer: standard input ended"));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace cli
