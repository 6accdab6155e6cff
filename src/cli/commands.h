// The command's subcommands. Each returns nothing on success or the exit
// status with the message to print: 1 when the service refused the request
// (its message) or could not be reached, 2 for a usage error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/credentials.h"

namespace cli {

inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

struct Failure {
  int Status = kExitRefused;
  std::string Message;
};
using Outcome = std::expected<void, Failure>;

struct Context {
  Environment Env;
  bool Json = false;  // one JSON object on standard output instead of text
};

struct DeployOptions {
  std::string Dir;
  std::optional<std::string> Name;
  std::optional<std::string> Artifact;
  bool Site = false;                 // turn site mode on after the deploy
  bool Spa = false;                  // site mode with the index page for unknown paths
  std::optional<std::string> Alias;  // as given: folded (alias_name.h) before it is sent
  bool Preview = false;              // the current version stays; only the alias moves
  std::optional<std::int64_t> AliasExpiresInDays;
};

Outcome login(const Context& ctx, const std::string& url, const std::optional<std::string>& username);
Outcome logout(const Context& ctx);
Outcome whoami(const Context& ctx);
Outcome listArtifacts(const Context& ctx);
Outcome listVersions(const Context& ctx, const std::string& id);
Outcome rollback(const Context& ctx, const std::string& id, std::optional<std::int64_t> version);
Outcome deleteArtifact(const Context& ctx, const std::string& id);
Outcome deploy(const Context& ctx, const DeployOptions& options);

// alias list|set|rm (aliases.cpp); names are folded as the deploy's --alias is.
Outcome listAliases(const Context& ctx, const std::string& id);
Outcome setAlias(const Context& ctx, const std::string& id, const std::string& name, std::int64_t version,
                 std::optional<std::int64_t> expiresInDays);
Outcome removeAlias(const Context& ctx, const std::string& id, const std::string& name);

}  // namespace cli
