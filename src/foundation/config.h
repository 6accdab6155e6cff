// Settings from environment variables, read once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace foundation {

struct Config {
  std::string BaseDomain;
  std::string PublicScheme;
  std::string Port;
  std::string DatabaseURL;
  std::string DataDir;
  std::int64_t UserQuotaBytes = 0;
  std::int64_t MaxFileBytes = 0;
  std::chrono::nanoseconds SessionTTL{0};

  std::string AppURL() const;
  std::string ArtifactURL(std::string_view id) const;
};

std::string getEnv(const char* name, std::string_view fallback);
std::int64_t getEnvInt(const char* name, std::int64_t fallback);
// The error is the message that follows "config: " in the log.
std::expected<Config, std::string> loadConfig();

}  // namespace foundation
