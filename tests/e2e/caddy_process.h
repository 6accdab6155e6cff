// Caddy started for a test: its home and XDG folders (certificates, the
// local CA) in a folder of its own, its output in a log file, and killed
// with the test process should that end first.
#pragma once

#include <sys/types.h>

#include <string>

namespace e2e {

// Runs `binary run --config <config> --adapter caddyfile` with HOME,
// XDG_DATA_HOME and XDG_CONFIG_HOME set to `stateDir`, standard input from
// /dev/null and both outputs to `logPath`. Returns the process id; throws
// when the log cannot be opened or fork fails.
pid_t startCaddy(const std::string& binary, const std::string& config, const std::string& stateDir,
                 const std::string& logPath);

}  // namespace e2e
