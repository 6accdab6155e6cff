#include "hosting/site_resolve.h"

#include <optional>

#include "platform/http/percent_encoding.h"
#include "store/paths.h"

namespace hosting {

namespace {

using site_rules::Captures;
using site_rules::RedirectRule;

// "index.html" of folder `rel`.
std::string indexOf(const std::string& rel) { return rel.empty() ? "index.html" : rel + "/index.html"; }

// The folder part of a stored path, "" at the top.
std::string parentOf(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string withQuery(std::string location, std::string_view query) {
  if (!query.empty()) location.append(1, '?').append(query);
  return location;
}

class Resolver {
 public:
  Resolver(const SiteView& view, SiteTree& tree, const Ask& ask)
      : view_(view), tree_(tree), ask_(ask) {}

  Resolution run() {
    if (!view_.site) {
      out_.answer = files();
      return std::move(out_);
    }
    // What site mode does grows with the path: a longer one than rules are
    // matched against is refused before any of it.
    auto path = site_rules::MatchPath::of(ask_.path);
    if (!path) {
      out_.answer = TooLong{};
      return std::move(out_);
    }
    path_ = &*path;
    out_.answer = site();
    if (view_.rules != nullptr) {
      for (const auto& rule : view_.rules->headers) {
        if (!site_rules::matches(rule.path, *path_)) continue;
        for (const auto& [name, value] : rule.headers) out_.headers.emplace_back(name, value);
      }
    }
    return std::move(out_);
  }

 private:
  Answer files() {
    const std::string rel = store::sanitizePath(ask_.path);
    Entry e = tree_.open(rel);
    if (e == Entry::Outside) return Forbidden{};
    std::string file = rel;
    if (e == Entry::Folder) {
      file = indexOf(rel);
      e = tree_.open(file);
      if (e == Entry::Folder) e = Entry::Missing;
      if (e == Entry::Missing && view_.listing) return Listing{rel, rel.empty() ? "/" : "/" + rel + "/", false};
    }
    if (e == Entry::File) return Serve{.file = std::move(file)};
    if (e == Entry::Unavailable) return Unavailable{};
    return NotFound{};
  }

  Answer site() {
    if (auto a = applyRules(/*forced=*/true)) return std::move(*a);

    const std::string rel = store::sanitizePath(ask_.path);
    const bool slash = ask_.path.ends_with('/');
    // A listed file whose encoded sibling the client takes is sent without
    // opening the file itself.
    if (view_.files != nullptr && !isRulesFile(rel) && view_.files->contains(rel)) {
      if (auto encoded = sibling(rel)) return std::move(*encoded);
    }
    const Entry e = look(rel);
    if (e == Entry::Unavailable) return Unavailable{};
    if (e == Entry::Folder) {
      if (!rel.empty() && !slash)
        return Redirect{301, withQuery("/" + http::percentEncoded(rel, http::kPathSeparators) + "/", ask_.query)};
      const std::string index = indexOf(rel);
      const Entry i = look(index);
      if (i == Entry::File) return serveFile(index);
      if (i == Entry::Unavailable) return Unavailable{};
      if (view_.listing) return Listing{rel, rel.empty() ? "/" : "/" + rel + "/", rel.empty()};
    } else if (e == Entry::File) {
      return serveFile(rel);
    } else if (!rel.empty() && !slash) {
      // Clean URLs: "/about" is about.html when nothing is called "about".
      const Entry page = look(rel + ".html");
      if (page == Entry::File) return serveFile(rel + ".html");
      if (page == Entry::Unavailable) return Unavailable{};
    }

    if (auto a = applyRules(/*forced=*/false)) return std::move(*a);

    if (view_.spa) {
      // Both the shell and the not-found answer hold for one kind of Accept only.
      out_.varyAccept = true;
      if (ask_.html) {
        for (const std::string shell : {"200.html", "index.html"})
          if (look(shell) == Entry::File) return serveFile(shell);
      }
    }
    return notFound(rel, slash);
  }

  // A stored path as site mode sees it: without the rules files.
  Entry look(const std::string& rel) {
    if (isRulesFile(rel)) return Entry::Missing;
    const Entry e = tree_.open(rel);
    return e == Entry::Outside ? Entry::Missing : e;
  }

  bool regular(const std::string& rel) {
    return view_.files != nullptr ? view_.files->contains(rel) : tree_.isRegular(rel);
  }

  std::string etagOf(const std::string& rel, std::string_view suffix) const {
    if (view_.files == nullptr) return {};
    const auto it = view_.files->find(rel);
    if (it == view_.files->end() || it->second.empty()) return {};
    return "\"" + it->second + std::string(suffix) + "\"";
  }

  // The precompressed sibling of `rel` that the client takes, found. Every
  // answer for a file that has one varies by Accept-Encoding.
  std::optional<Serve> sibling(const std::string& rel) {
    const bool haveBr = regular(rel + ".br"), haveGz = regular(rel + ".gz");
    if (!haveBr && !haveGz) return std::nullopt;
    out_.vary = true;
    const http::Coding chosen = http::chooseCoding(ask_.codings, haveBr, haveGz);
    if (chosen == http::Coding::Identity) return std::nullopt;
    const bool brotli = chosen == http::Coding::Brotli;
    std::string encoded = rel + (brotli ? ".br" : ".gz");
    // A sibling that went missing since the list was read leaves the plain file.
    if (tree_.open(encoded) != Entry::File) return std::nullopt;
    std::string etag = etagOf(encoded, brotli ? "-br" : "-gzip");
    return Serve{.file = rel, .encoded = std::move(encoded), .coding = brotli ? "br" : "gzip", .etag = std::move(etag)};
  }

  // Found file `rel`, or its sibling when the client takes one.
  Serve serveFile(const std::string& rel) {
    if (auto encoded = sibling(rel)) return std::move(*encoded);
    return Serve{.file = rel, .etag = etagOf(rel, "")};
  }

  // A path that names a file, or a folder with its index.html: the stored
  // path found, or why not.
  std::variant<std::string, Entry> fileOrIndex(std::string rel) {
    Entry e = look(rel);
    if (e == Entry::Folder) {
      rel = indexOf(rel);
      e = look(rel);
      if (e == Entry::Folder) return Entry::Missing;
    }
    if (e == Entry::File) return rel;
    return e;
  }

  // A matched rule's answer; nothing when its target is missing.
  std::optional<Answer> applyRule(const RedirectRule& rule, const Captures& caps) {
    if (rule.status != 200 && rule.status != 404) {
      std::string location = site_rules::substitute(rule.to, caps, /*encode=*/true);
      if (location.find('?') == std::string::npos) location = withQuery(std::move(location), ask_.query);
      return Redirect{rule.status, std::move(location)};
    }
    std::string target = site_rules::substitute(rule.to, caps, /*encode=*/false);
    if (const auto q = target.find('?'); q != std::string::npos) target.resize(q);
    auto found = fileOrIndex(store::sanitizePath(target));
    if (const Entry* e = std::get_if<Entry>(&found)) {
      if (*e == Entry::Unavailable) return Unavailable{};
      return std::nullopt;
    }
    std::string& file = std::get<std::string>(found);
    if (rule.status == 404) return Serve{.file = std::move(file), .status = 404};
    return serveFile(file);
  }

  // The first rule (forced ones only, or the others) that matches and answers.
  std::optional<Answer> applyRules(bool forced) {
    if (view_.rules == nullptr) return std::nullopt;
    for (const auto& rule : view_.rules->redirects) {
      if (rule.force != forced) continue;
      if (!site_rules::matches(rule.from, *path_)) continue;
      if (auto a = applyRule(rule, site_rules::captures(rule.from, *path_))) return a;
    }
    return std::nullopt;
  }

  // The nearest 404.html up the folders of the request's path.
  Answer notFound(const std::string& rel, bool slash) {
    std::string folder = slash ? rel : parentOf(rel);
    for (;;) {
      std::string page = folder.empty() ? "404.html" : folder + "/404.html";
      if (look(page) == Entry::File) return NotFound{std::move(page)};
      if (folder.empty()) return NotFound{};
      folder = parentOf(folder);
    }
  }

  const SiteView& view_;
  SiteTree& tree_;
  const Ask& ask_;
  const site_rules::MatchPath* path_ = nullptr;  // site mode: the path the rules see
  Resolution out_;
};

}  // namespace

bool isRulesFile(std::string_view rel) { return rel == "_redirects" || rel == "_headers"; }

Resolution resolve(const SiteView& view, SiteTree& tree, const Ask& ask) { return Resolver(view, tree, ask).run(); }

}  // namespace hosting
