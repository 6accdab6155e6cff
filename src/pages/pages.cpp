// Page templates and rendering.
#include "pages/pages.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_modifiers.h>

#include "accounts/user.h"
#include "foundation/embedded.h"
#include "foundation/http_util.h"
#include "platform/log/log.h"
#include "platform/text/human_bytes.h"
#include "platform/text/json.h"

namespace pages {

namespace {

constexpr std::string_view kLayout = "layout.html";
constexpr std::string_view kTemplateFolder = "templates/";
// Blank lines and lines holding only section markers are dropped; every
// other line keeps its line feed, so the inline scripts stay as written.
constexpr ctemplate::Strip kStrip = ctemplate::STRIP_BLANK_LINES;

// {{N:x-humanBytes}}: a byte count as short text.
class HumanBytesModifier final : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*, ctemplate::ExpandEmitter* out,
              const std::string&) const override {
    std::int64_t n = 0;
    const auto r = std::from_chars(in, in + inlen, n);
    if (r.ec != std::errc() || r.ptr != in + inlen) {
      out->Emit(in, inlen);
      return;
    }
    out->Emit(text::humanBytes(n));
  }
};

// {{T:x-ts}}: a time as "YYYY-MM-DD HH:MM".
class TsModifier final : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*, ctemplate::ExpandEmitter* out,
              const std::string&) const override {
    out->Emit(formatTs(std::string_view(in, inlen)));
  }
};

struct Prepared {
  // Frozen after preparation: expansions only read it, from any thread.
  ctemplate::TemplateCache* cache = nullptr;
  std::expected<void, std::string> outcome;
};

Prepared& prepared() {
  // Never destroyed: requests may still render while the process exits.
  static Prepared* p = new Prepared;
  return *p;
}

bool isPage(std::string_view name) {
  for (auto p : kPageNames)
    if (p == name) return true;
  return false;
}

std::expected<void, std::string> load(ctemplate::TemplateCache& cache, std::string_view name) {
  auto text = embedded::find(std::string(kTemplateFolder) + std::string(name));
  if (!text) return std::unexpected(std::string(name) + ": not built into the executable");
  if (!text->starts_with("{{%AUTOESCAPE context=\"HTML\"}}"))
    return std::unexpected(std::string(name) + ": does not start with the HTML auto-escape pragma");
  // ctemplate writes the reason of a parse failure to standard error itself.
  if (!cache.StringToTemplateCache(ctemplate::TemplateString(name.data(), name.size()),
                                   ctemplate::TemplateString(text->data(), text->size()), kStrip))
    return std::unexpected(std::string(name) + ": template does not parse");
  return {};
}

std::expected<void, std::string> prepareOnce() {
  static HumanBytesModifier humanBytes;
  static TsModifier ts;
  if (!ctemplate::AddModifier("x-humanBytes", &humanBytes) || !ctemplate::AddModifier("x-ts", &ts))
    return std::unexpected(std::string("template modifiers could not be registered"));

  auto* cache = new ctemplate::TemplateCache;
  if (auto r = load(*cache, kLayout); !r) {
    delete cache;
    return r;
  }
  for (auto name : kPageNames) {
    if (auto r = load(*cache, name); !r) {
      delete cache;
      return r;
    }
  }
  cache->Freeze();
  prepared().cache = cache;
  return {};
}

void fill(ctemplate::TemplateDictionary& dict, const Data& data) {
  for (const auto& [key, value] : data.values) {
    std::visit(
        [&dict, &key](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            dict.SetValue(key, v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            dict.SetValue(key, std::to_string(v));
          } else if constexpr (std::is_same_v<T, bool>) {
            dict.ShowSection(v ? key : "Not" + key);
          } else if constexpr (std::is_same_v<T, Time>) {
            dict.SetValue(key, text::formatRFC3339(v));
          } else {
            if (v.empty()) dict.ShowSection("No" + key);
            for (const Data& item : v) fill(*dict.AddSectionDictionary(key), item);
          }
        },
        value);
  }
}

// The page's two parts: the layout includes the page file twice, showing
// its "title" section in the head and its "content" section in the body.
// Included templates do not see the parent's values, so each gets the data.
std::expected<std::string, std::string> expand(std::string_view page, const Data& data) {
  const Prepared& p = prepared();
  if (!p.cache) return std::unexpected(std::string("templates are not prepared"));
  if (!isPage(page)) return std::unexpected(std::string("no such page"));

  ctemplate::TemplateDictionary dict("page");
  for (const char* part : {"title", "content"}) {
    auto* sub = dict.AddIncludeDictionary(part);
    sub->SetFilename(std::string(page));
    sub->ShowSection(part);
    fill(*sub, data);
  }
  std::string out;
  if (!p.cache->ExpandNoLoad(std::string(kLayout), kStrip, &dict, nullptr, &out))
    return std::unexpected(std::string("template expansion failed"));
  return out;
}

}  // namespace

std::expected<void, std::string> prepareTemplates() {
  static std::once_flag once;
  std::call_once(once, [] { prepared().outcome = prepareOnce(); });
  return prepared().outcome;
}

void renderPage(http::Response& res, std::string_view page, const Data& data) {
  auto html = expand(page, data);
  if (!html) {
    logging::printf("render %.*s: %s", static_cast<int>(page.size()), page.data(), html.error().c_str());
    foundation::writePlainError(res, 500, "internal server error");
    return;
  }
  res.status = 200;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.segments.clear();
  res.body = std::move(*html);
}

Data userData(const accounts::User& u) {
  Data d;
  d.set("ID", u.ID).set("Username", u.Username).set("IsAdmin", u.IsAdmin);
  return d;
}

std::string formatTs(std::string_view t) {
  // "YYYY-MM-DDTHH:MM..." : the date, a blank, hours and minutes.
  auto digits = [t](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  if (t.size() < 16 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2) || t[13] != ':' || !digits(14, 2))
    return std::string(t);
  std::string out(t.substr(0, 16));
  out[10] = ' ';
  return out;
}

}  // namespace pages
