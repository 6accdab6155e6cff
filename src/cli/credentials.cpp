/*
 * Finds, reads, writes and removes the stored login, and settles which service and token a command
 * uses. A path from credentialsPath goes to the load, save and remove functions; what was loaded
 * then meets the environment in resolveTarget, which returns a complete, normalized target or a
 * message. Nothing is kept between calls: the process environment is read in
 * Environment::fromProcess, and the other functions work from their arguments. Failures come back
 * as text for the user.
 */
#include "cli/credentials.h"

#include <sys/stat.h>
#include <cstdlib>

#include <boost/json.hpp>

#include "cli/file_io.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so QUORVEL_URL= does not blank out the file's URL.
std::optional<std::string> nonEmptyVariable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A missing member or one of another kind gives an empty string, which resolveTarget later reports
// as a missing value.
std::string stringMember(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

// The values fill the members by position and share one type, so a changed order would still
// compile and mix them up.
Environment Environment::fromProcess() {
  return Environment{nonEmptyVariable("XDG_CONFIG_HOME"), nonEmptyVariable("HOME"), nonEmptyVariable("QUORVEL_URL"),
                     nonEmptyVariable("QUORVEL_TOKEN")};
}

std::expected<fs::path, std::string> credentialsPath(const Environment& env) {
  // The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
  if (env.ConfigHome && fs::path(*env.ConfigHome).is_absolute())
    return fs::path(*env.ConfigHome) / "quorvel" / "credentials";
  if (env.Home) return fs::path(*env.Home) / ".config" / "quorvel" / "credentials";
  return std::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME is set"));
}

std::expected<std::optional<Credentials>, std::string> loadCredentials(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<Credentials>{};
  const auto text = readWholeFile(path);
  if (!text) return std::unexpected("cannot read " + path.string());
  // With an error code, parse reports damaged text here instead of throwing.
  boost::system::error_code jec;
  const boost::json::value v = boost::json::parse(*text, jec);
  if (jec || !v.is_object()) return std::unexpected(path.string() + " is damaged: log in again");
  const auto& o = v.as_object();
  Credentials c;
  c.URL = stringMember(o, "url");
  c.Token = stringMember(o, "token");
  c.Session = stringMember(o, "session");
  // Without an integer id TokenID stays 0, which logout takes as unknown.
  if (const auto* id = o.if_contains("token_id"); id && id->is_int64()) c.TokenID = id->as_int64();
  return std::optional<Credentials>(std::move(c));
}

std::expected<void, std::string> saveCredentials(const fs::path& path, const Credentials& c) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  // The mode is set just on a folder made here; one that already exists keeps its permissions.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  boost::json::object o;
  o["url"] = c.URL;
  o["token"] = c.Token;
  // Unknown values are left out, and loading turns their absence back into 0 and "".
  if (c.TokenID > 0) o["token_id"] = c.TokenID;
  if (!c.Session.empty()) o["session"] = c.Session;
  return replaceFile(path, boost::json::serialize(o) + "\n", 0600);
}

std::expected<bool, std::string> removeCredentials(const fs::path& path) {
  std::error_code ec;
  // For a missing file remove returns false and sets no error, which keeps "none there" apart from
  // a failure.
  const bool removed = fs::remove(path, ec);
  if (ec) return std::unexpected("cannot remove " + path.string() + ": " + ec.message());
  return removed;
}

std::expected<std::string, std::string> normalizeURL(std::string_view url) {
  std::string u(url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  std::size_t hostStart = 0;
  if (u.starts_with("http://")) hostStart = 7;
  else if (u.starts_with("https://")) hostStart = 8;
  else return std::unexpected("the URL must start with http:// or https://: " + std::string(url));
  if (u.size() == hostStart || u[hostStart] == '/')
    return std::unexpected("the URL names no host: " + std::string(url));
  if (u.find_first_of("?#", hostStart) != std::string::npos)
    return std::unexpected("the URL may hold no query or fragment: " + std::string(url));
  return u;
}

// Each value is overridden on its own, so a token from the environment can go with the file's URL.
std::expected<Target, std::string> resolveTarget(const std::optional<Credentials>& file, const Environment& env) {
  Target t;
  if (file) t = Target{file->URL, file->Token};
  if (env.URL) t.URL = *env.URL;
  if (env.Token) t.Token = *env.Token;
  // Both missing is tested first, so that a user who never logged in gets the general advice and
  // not the message about one value.
  if (t.URL.empty() && t.Token.empty())
    return std::unexpected(
        std::string("not logged in: run `quorvel-deploy login --url URL`, or set QUORVEL_URL and QUORVEL_TOKEN"));
  if (t.URL.empty()) return std::unexpected(std::string("QUORVEL_TOKEN is set but no URL is known: set QUORVEL_URL"));
  if (t.Token.empty())
    return std::unexpected(std::string("no token is known for ") + t.URL +
                           ": run `quorvel-deploy login` or set QUORVEL_TOKEN");
  auto url = normalizeURL(t.URL);
  if (!url) return std::unexpected(url.error());
  t.URL = std::move(*url);
  return t;
}

}  // namespace cli
