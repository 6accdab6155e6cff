// The schema's migrations: the numbered SQL files of src/foundation/migrations,
// built into the executable. "0007_<what>.sql" brings a database at version 6
// to version 7; the highest number is the schema's version.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/embedded.h"

namespace foundation::migrations {

struct Migration {
  int version = 0;
  std::string_view name;  // the file's name
  std::string_view sql;
};

// The files of src/foundation/migrations, sorted by name (generated at build time).
std::span<const embedded::File> files();

// Migrations from file names "<4 digits>_<what>.sql", by version; an error
// names the first file that is not one, or the first gap in the numbers
// (which must run 1, 2, 3, ...).
std::expected<std::vector<Migration>, std::string> parse(std::span<const embedded::File> files);

// The built-in migrations, parsed once.
const std::expected<std::vector<Migration>, std::string>& builtIn();

// Versions up to this one were revisions of one script of idempotent
// statements, which every start that found an older version ran whole (and
// one revision grew without a new number): a database below it gets all of
// them again, as it did then. Later migrations run once each.
inline constexpr int kRerunBelow = 6;

// The migrations a database at `current` still needs, joined into one
// script, in order; empty when it is at the last version or beyond.
std::string pendingScript(std::span<const Migration> all, int current);

}  // namespace foundation::migrations
