// The owner's settings of one artifact: how its host serves it (files or
// site mode, single-page app, folder listings), a password, an expiry. They
// live in `artifact_settings`, one row per artifact that has been changed;
// an artifact without a row has the defaults and serves as files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pg/pg.h"

namespace store {

inline constexpr std::string_view kAccessPublic = "public";
inline constexpr std::string_view kAccessSignedIn = "signed-in";
inline constexpr std::string_view kAccessReaders = "readers";

struct ArtifactSettings {
  bool Site = false;
  bool Spa = false;
  bool Listing = false;
  std::optional<std::string> PasswordHash;  // bcrypt; never shown
  std::int64_t PasswordVersion = 0;         // raised by every password change
  std::optional<pg::TimePoint> ExpiresAt;
  // Who may view it: kAccessPublic, "signed-in" or "readers".
  std::string Access = std::string(kAccessPublic);
};

// RFC 3339 ("2027-01-31T12:00:00Z", "...T12:00:00.5+01:00"); nothing when it
// does not parse or the date does not exist.
std::optional<pg::TimePoint> parseRFC3339(std::string_view s);

}  // namespace store
