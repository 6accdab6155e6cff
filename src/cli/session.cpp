#include "cli/session.h"

#include <algorithm>
#include <cstdio>

#include <boost/json.hpp>

#include "cli/terminal.h"

namespace cli {

std::expected<Connection, Failure> connect(const Context& ctx) {
  auto path = credentialsPath(ctx.Env);
  std::optional<Credentials> file;
  // With both variables set the file is not needed (a CI job has none).
  if (!(ctx.Env.URL && ctx.Env.Token)) {
    if (!path) return std::unexpected(Failure{kExitUsage, path.error()});
    auto loaded = loadCredentials(*path);
    if (!loaded) return std::unexpected(Failure{kExitRefused, loaded.error()});
    file = std::move(*loaded);
  }
  auto target = resolveTarget(file, ctx.Env);
  if (!target) return std::unexpected(Failure{kExitUsage, target.error()});
  Connection c{*target, std::make_unique<Api>(target->URL, target->Token)};
  return c;
}

std::expected<boost::json::value, Failure> callJSON(Api& api, std::string_view method, std::string_view path,
                                                    std::string_view body) {
  auto answer = api.call(method, path, body);
  if (!answer) return std::unexpected(Failure{kExitRefused, answer.error().Message});
  if (!answer->ok()) return std::unexpected(Failure{kExitRefused, refusalText(*answer)});
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(answer->Body, ec);
  if (ec || !v.is_object())
    return std::unexpected(Failure{kExitRefused, "the service's answer to " + std::string(path) + " is not JSON"});
  return v;
}

std::string jsonLine(const boost::json::value& v) {
  // The writer escapes C0 controls only: DEL and C1 controls are escaped
  // too, so the line shows as it is on a terminal. Outside strings a JSON
  // text is ASCII, so these bytes are always within one.
  const std::string text = boost::json::serialize(v);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 15];
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\n';
  return out;
}

void printJSON(const boost::json::value& v) {
  std::fputs(jsonLine(v).c_str(), stdout);
  std::fflush(stdout);
}

// Columns padded to their widest cell; the last one is not padded. The
// cells are the service's texts: made printable first.
void printTable(std::vector<std::vector<std::string>> rows) {
  for (auto& r : rows)
    for (auto& cell : r) cell = printable(cell);
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    width.resize(std::max(width.size(), r.size()));
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

std::string stringOf(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

std::int64_t intOf(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_int64() ? m->as_int64() : 0;
}

}  // namespace cli
