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
