/*
 * Turns the embedded SQL files into a gapless, ordered list of migrations and joins those a
 * database still needs into one script. parse() checks names and numbers, and builtIn() keeps its
 * outcome, error included. pendingScript() relies on the ascending order that parse() establishes.
 */
#include "foundation/migrations.h"

#include <algorithm>
#include <charconv>

namespace foundation::migrations {

namespace {

constexpr std::size_t kDigits = 4;
constexpr std::string_view kSuffix = ".sql";

// The version of "0001_users.sql", or 0 when the name is not of that form.
int versionOf(std::string_view name) {
  // More than 9 characters are required, which keeps name[kDigits] in range and refuses
  // "0001_.sql".
  if (name.size() <= kDigits + 1 + kSuffix.size() || name[kDigits] != '_' || !name.ends_with(kSuffix)) return 0;
  int v = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + kDigits, v);
  if (ec != std::errc{} || end != name.data() + kDigits) return 0;
  return v;
}

}  // namespace

std::expected<std::vector<Migration>, std::string> parse(std::span<const embedded::File> files) {
  std::vector<Migration> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    const int v = versionOf(f.path);
    // from_chars accepts a minus sign, so "-001_x.sql" yields -1 and is refused here along with 0.
    if (v <= 0) return std::unexpected("not a numbered migration: " + std::string(f.path));
    out.push_back({v, f.path, f.data});
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Tested before the gap, or 1, 2, 2 would be reported as 3 missing.
    if (i > 0 && out[i].version == out[i - 1].version)
      return std::unexpected("two migrations numbered " + std::to_string(out[i].version) + ": " +
                             std::string(out[i - 1].name) + ", " + std::string(out[i].name));
    if (out[i].version != static_cast<int>(i) + 1)
      return std::unexpected("migration " + std::to_string(i + 1) + " missing before " + std::string(out[i].name));
  }
  return out;
}

const std::expected<std::vector<Migration>, std::string>& builtIn() {
  static const auto parsed = parse(files());
  return parsed;
}

std::string pendingScript(std::span<const Migration> all, int current) {
  if (all.empty() || current >= all.back().version) return {};
  const int after = current < kRerunBelow ? 0 : current;
  std::string script;
  for (const auto& m : all) {
    if (m.version <= after) continue;
    script += m.sql;
    // Without the line feed, a file ending in a "--" comment would swallow the next file's first
    // line.
    if (!m.sql.empty() && m.sql.back() != '\n') script += '\n';
  }
  return script;
}

}  // namespace foundation::migrations
