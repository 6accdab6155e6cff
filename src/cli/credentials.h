// Where the command finds the service and its token: the credentials file
// that login writes, $XDG_CONFIG_HOME/quorvel/credentials (~/.config when
// XDG_CONFIG_HOME is unset), mode 0600:
//   {"url": "...", "token": "qvt_...", "token_id": n, "session": "..."}
// (the session lets logout revoke the token: the token routes take no
// Bearer). QUORVEL_URL and QUORVEL_TOKEN override the file's values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace cli {

struct Credentials {
  std::string URL;
  std::string Token;
  std::int64_t TokenID = 0;  // 0: unknown
  std::string Session;
};

// The values of the environment that decide, read once by main.
struct Environment {
  std::optional<std::string> ConfigHome;  // XDG_CONFIG_HOME
  std::optional<std::string> Home;        // HOME
  std::optional<std::string> URL;         // QUORVEL_URL
  std::optional<std::string> Token;       // QUORVEL_TOKEN
  static Environment fromProcess();
};

std::expected<std::filesystem::path, std::string> credentialsPath(const Environment& env);

// nullopt when there is no file; an error when there is one that is unreadable.
std::expected<std::optional<Credentials>, std::string> loadCredentials(const std::filesystem::path& path);
// Creates the folder (0700) as needed; the file is replaced whole, mode 0600.
std::expected<void, std::string> saveCredentials(const std::filesystem::path& path, const Credentials& c);
// False when there was none.
std::expected<bool, std::string> removeCredentials(const std::filesystem::path& path);

// The service's URL without a trailing '/'; an error for anything but
// http:// or https:// with a host.
std::expected<std::string, std::string> normalizeURL(std::string_view url);

struct Target {
  std::string URL;
  std::string Token;
};

// The file's values with the environment's over them. Fails with a message
// for the user when either is missing.
std::expected<Target, std::string> resolveTarget(const std::optional<Credentials>& file, const Environment& env);

}  // namespace cli
