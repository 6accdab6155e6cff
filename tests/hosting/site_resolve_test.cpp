// The answers of both modes, decided over an in-memory tree of stored files.
#include "hosting/site_resolve.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hosting {
namespace {

using namespace std::string_literals;

// Stored paths; one ending in "/" is a folder with nothing in it.
class MemoryTree final : public SiteTree {
 public:
  MemoryTree(const std::vector<std::string>& entries, std::string failing, std::string outside)
      : failing_(std::move(failing)), outside_(std::move(outside)) {
    for (const auto& e : entries) {
      if (e.ends_with('/'))
        folders_.insert(e.substr(0, e.size() - 1));
      else
        files_.insert(e);
      for (auto slash = e.find('/'); slash != std::string::npos && slash + 1 < e.size(); slash = e.find('/', slash + 1))
        folders_.insert(e.substr(0, slash));
    }
  }

  Entry open(const std::string& rel) override {
    if (!failing_.empty() && rel == failing_) return Entry::Unavailable;
    if (!outside_.empty() && rel == outside_) return Entry::Outside;
    if (rel.empty() || folders_.contains(rel)) return Entry::Folder;
    return files_.contains(rel) ? Entry::File : Entry::Missing;
  }
  bool isRegular(const std::string& rel) override { return files_.contains(rel); }

  const std::set<std::string>& files() const { return files_; }

 private:
  std::set<std::string> files_, folders_;
  std::string failing_, outside_;
};

// The resolution as one line: what is answered, then " vary" (by
// Accept-Encoding), " vary-accept" and the rules' headers.
std::string describe(const Resolution& r) {
  std::string out;
  if (const auto* redirect = std::get_if<Redirect>(&r.answer)) {
    out = "redirect " + std::to_string(redirect->status) + " " + redirect->location;
  } else if (const auto* serve = std::get_if<Serve>(&r.answer)) {
    out = "serve ";
    if (serve->status != 200) out += std::to_string(serve->status) + " ";
    out += serve->file;
    if (!serve->encoded.empty()) out += " as " + serve->encoded + " " + serve->coding;
    if (!serve->etag.empty()) out += " etag " + serve->etag;
  } else if (const auto* listing = std::get_if<Listing>(&r.answer)) {
    out = "listing '" + listing->folder + "' " + listing->urlPath + (listing->hideRules ? " hiding rules" : "");
  } else if (const auto* missing = std::get_if<NotFound>(&r.answer)) {
    out = missing->page.empty() ? "404 text" : "404 page " + missing->page;
  } else if (std::holds_alternative<Forbidden>(r.answer)) {
    out = "403";
  } else if (std::holds_alternative<TooLong>(r.answer)) {
    out = "414";
  } else {
    out = "503";
  }
  if (r.vary) out += " vary";
  if (r.varyAccept) out += " vary-accept";
  for (const auto& [name, value] : r.headers) out += " +" + std::string(name) + ": " + std::string(value);
  return out;
}

const std::vector<std::string> kSite = {
    "index.html", "about.html", "404.html", "200.html", "app.js", "app.js.br", "app.js.gz", "style.css",
    "style.css.gz", "_redirects", "_headers", "docs/index.html", "docs/guide.html", "docs/404.html",
    "blog/post.html", "a b/index.html", "empty/",
};
// No index.html, no 404.html, no 200.html.
const std::vector<std::string> kBare = {"app.js", "blog/post.html", "_redirects"};
// A single-page app without 200.html.
const std::vector<std::string> kIndexOnly = {"index.html", "app.js"};

constexpr std::string_view kRedirects = R"(# rules are tried in file order
/old-page     /about            302
/moved/:page  /docs/:page       308
/shop/*       https://shop.example/:splat 302
/q            /about?x=1
/api/*        /app.js           200
/gone         /docs/404.html    404
/about        /index.html       302
/style.css    /about.html       200!
/skipped      /nothing.html     200
/skipped      /about.html       200
/blog-home    /docs             200
/broken       /offline.html     200
)";
constexpr std::string_view kHeaders = R"(/docs/*
  X-Robots-Tag: noindex
/app.js
  Cache-Control: max-age=60
)";

struct Setup {
  bool files = false;  // files mode
  bool spa = false, listing = false;
  bool noList = false;  // the version's file list could not be read
  std::string_view query, accept, acceptEncoding;
  const std::vector<std::string>* tree = &kSite;
  std::string failing, outside;  // a path whose storage fails, one that leads out
  std::string listedOnly;        // in the file list, gone from the disk
};

struct Case {
  std::string_view path;
  std::string_view want;
  Setup setup = {};
};

void run(const std::vector<Case>& cases) {
  site_rules::SiteRules rules;
  site_rules::parseRedirects(kRedirects, rules);
  site_rules::parseHeaders(kHeaders, rules);
  ASSERT_TRUE(rules.warnings.empty()) << rules.warnings.front();
  for (const auto& c : cases) {
    const Setup& s = c.setup;
    SCOPED_TRACE(testing::Message() << "path " << testing::PrintToString(std::string(c.path)) << " query " << s.query
                                    << " accept " << s.accept << " accept-encoding " << s.acceptEncoding);
    MemoryTree tree(*s.tree, s.failing, s.outside);
    FileDigests digests;  // each file's digest is its name
    for (const auto& f : tree.files()) digests.emplace(f, f);
    if (!s.listedOnly.empty()) digests.emplace(s.listedOnly, s.listedOnly);
    SiteView view{.site = !s.files, .spa = s.spa, .listing = s.listing, .rules = &rules, .files = nullptr};
    // Files mode reads no file list: it sends no validators but the file's time.
    if (!s.files && !s.noList) view.files = &digests;
    http::Headers headers;
    if (!s.accept.empty()) headers.add("Accept", s.accept);
    if (!s.acceptEncoding.empty()) headers.add("Accept-Encoding", s.acceptEncoding);
    const Ask ask{.path = c.path,
                  .query = s.query,
                  .html = http::acceptsHtml(headers),
                  .codings = http::acceptedCodings(headers)};
    EXPECT_EQ(describe(resolve(view, tree, ask)), c.want);
  }
}

TEST(SiteResolve, FoldersIndexesCleanURLsAndNotFound) {
  run({
      {"/", R"(serve index.html etag "index.html")"},
      {"/index.html", R"(serve index.html etag "index.html")"},
      {"/about", R"(serve about.html etag "about.html")"},  // clean URL
      {"/about/", "redirect 302 /index.html"},              // a slash asks for a folder: the rule's turn
      {"/docs", "redirect 301 /docs/ +X-Robots-Tag: noindex"},
      {"/docs", "redirect 301 /docs/?a=1&b +X-Robots-Tag: noindex", {.query = "a=1&b"}},
      {"/a b", "redirect 301 /a%20b/"},
      {"/docs/", R"(serve docs/index.html etag "docs/index.html" +X-Robots-Tag: noindex)"},
      {"/docs/guide", R"(serve docs/guide.html etag "docs/guide.html" +X-Robots-Tag: noindex)"},
      {"/docs/nope", "404 page docs/404.html +X-Robots-Tag: noindex"},
      {"/docs/deep/er/", "404 page docs/404.html +X-Robots-Tag: noindex"},
      {"/nope", "404 page 404.html"},
      {"/nope", "404 text", {.tree = &kBare}},
      {"/empty/", "404 page 404.html"},  // a folder without index.html
      {"/empty/", "listing 'empty' /empty/", {.listing = true}},
      {"/", "listing '' / hiding rules", {.listing = true, .tree = &kBare}},
      {"/", "404 text", {.tree = &kBare}},
      {"/_redirects", "404 page 404.html"},  // the rules files are never there
      {"/_headers", "404 page 404.html"},
      {"/_redirects", "404 text", {.listing = true, .tree = &kBare}},
      {"/x/../about.html", R"(serve about.html etag "about.html")"},
      {"/about", R"(serve about.html)", {.noList = true}},  // without digests, no ETag
      {"/", "503", {.failing = "index.html"}},
      {"/docs", "503 +X-Robots-Tag: noindex", {.failing = "docs"}},
      {"/about", "503", {.failing = "about.html"}},
      {"/nope", "404 page 404.html", {.outside = "nope"}},  // out of the folder: not there
  });
}

TEST(SiteResolve, SinglePageAppShellForHtmlRequests) {
  run({
      // The shell and the not-found answer for one path each hold for one
      // kind of Accept: a cache must keep them apart.
      {"/app/route", R"(serve 200.html etag "200.html" vary-accept)", {.spa = true, .accept = "text/html"}},
      {"/app/route", R"(serve index.html etag "index.html" vary-accept)",
       {.spa = true, .accept = "text/html", .tree = &kIndexOnly}},
      {"/app/route", R"(serve index.html etag "index.html" vary vary-accept)",
       {.spa = true, .accept = "text/html", .acceptEncoding = "br", .tree = &kIndexOnly, .listedOnly = "index.html.br"}},
      {"/app/route", "404 page 404.html vary-accept", {.spa = true, .accept = "*/*"}},  // a missing script stays missing
      {"/assets/gone.js", "404 page 404.html vary-accept", {.spa = true}},
      {"/app/route", "404 page 404.html", {.accept = "text/html"}},  // spa off
      {"/app/route", "404 text vary-accept", {.spa = true, .accept = "text/html", .tree = &kBare}},
      // Answers that Accept plays no part in.
      {"/about", R"(serve about.html etag "about.html")", {.spa = true, .accept = "text/html"}},  // files first
      {"/app.js", R"(serve app.js etag "app.js" vary +Cache-Control: max-age=60)", {.spa = true}},
      {"/old-page", "redirect 302 /about", {.spa = true}},
      {"/app/route", "404 text", {.files = true, .spa = true}},
  });
}

TEST(SiteResolve, RedirectAndRewriteRules) {
  run({
      {"/old-page", "redirect 302 /about"},
      {"/old-page", "redirect 302 /about?k=v", {.query = "k=v"}},  // the query goes along
      {"/q", "redirect 301 /about?x=1", {.query = "k=v"}},         // unless the target has one
      {"/moved/guide", "redirect 308 /docs/guide"},
      {"/moved/guide/", "redirect 308 /docs/guide"},
      {"/shop/a b/c?", "redirect 302 https://shop.example/a%20b/c%3F"},  // captures are encoded
      {"/api/users/1", R"(serve app.js etag "app.js" vary)"},            // a rewrite keeps the URL
      {"/api/users/1", R"(serve app.js as app.js.br br etag "app.js.br-br" vary)", {.acceptEncoding = "br"}},
      {"/gone", "serve 404 docs/404.html"},
      {"/about", R"(serve about.html etag "about.html")"},  // a file beats an unforced rule
      {"/style.css", R"(serve about.html etag "about.html")", {.acceptEncoding = "gzip"}},  // a forced one wins
      {"/skipped", R"(serve about.html etag "about.html")"},  // a missing target passes to the next rule
      {"/blog-home", R"(serve docs/index.html etag "docs/index.html")"},  // a folder target serves its index
      {"/blog", "redirect 301 /blog/"},  // a folder beats an unforced rule
      {"/broken", "404 page 404.html"},
      {"/broken", "503", {.failing = "offline.html"}},
  });
}

TEST(SiteResolve, PrecompressedSiblings) {
  run({
      {"/app.js", R"(serve app.js as app.js.br br etag "app.js.br-br" vary +Cache-Control: max-age=60)",
       {.acceptEncoding = "gzip, br"}},
      {"/app.js", R"(serve app.js as app.js.gz gzip etag "app.js.gz-gzip" vary +Cache-Control: max-age=60)",
       {.acceptEncoding = "br;q=0.5, gzip"}},
      {"/app.js", R"(serve app.js etag "app.js" vary +Cache-Control: max-age=60)"},
      {"/app.js", R"(serve app.js etag "app.js" vary +Cache-Control: max-age=60)", {.acceptEncoding = "br;q=0"}},
      {"/style.css", R"(serve about.html etag "about.html")", {.acceptEncoding = "br"}},
      {"/app.js", R"(serve app.js as app.js.br br vary +Cache-Control: max-age=60)",
       {.noList = true, .acceptEncoding = "br"}},
      {"/about.html", R"(serve about.html etag "about.html")", {.acceptEncoding = "br, gzip"}},  // none stored
      // A sibling gone since the list was read leaves the plain file.
      {"/about.html", R"(serve about.html etag "about.html" vary)",
       {.acceptEncoding = "br", .listedOnly = "about.html.br"}},
      {"/", R"(serve index.html etag "index.html" vary)", {.acceptEncoding = "br", .listedOnly = "index.html.br"}},
  });
}

TEST(SiteResolve, FilesModeServesPathsAsTheyAre) {
  run({
      {"/", "serve index.html", {.files = true}},
      {"/docs", "serve docs/index.html", {.files = true}},  // no redirect
      {"/docs/", "serve docs/index.html", {.files = true}},
      {"/about", "404 text", {.files = true}},  // no clean URLs
      {"/nope", "404 text", {.files = true}},   // nor 404.html
      {"/_redirects", "serve _redirects", {.files = true}},  // nor rules
      {"/old-page", "404 text", {.files = true}},
      {"/app.js", "serve app.js", {.files = true, .acceptEncoding = "br"}},  // nor encodings
      {"/app/route", "404 text", {.files = true, .spa = true, .accept = "text/html"}},
      {"/a\0b"s, "serve index.html", {.files = true}},  // a refused path is the root
      {"/../", "serve index.html", {.files = true}},
      {"/empty", "404 text", {.files = true}},
      {"/empty", "listing 'empty' /empty/", {.files = true, .listing = true}},
      {"/", "listing '' /", {.files = true, .listing = true, .tree = &kBare}},
      {"/docs/guide.html", "403", {.files = true, .outside = "docs/guide.html"}},
      {"/", "503", {.files = true, .failing = "index.html"}},
      {"/app.js", "503", {.files = true, .failing = "app.js"}},
  });
}

// Site mode refuses a path longer than rules are matched against, before any
// rule or file is looked at; files mode answers it as any other.
TEST(SiteResolve, PathsBeyondTheMatchedLimit) {
  const auto [bytes, segments] = site_rules::kMaxMatchedPath;
  auto deep = [](std::string_view head, std::size_t n) {
    std::string out(head);
    for (std::size_t i = 0; i < n; ++i) out += "/x";
    return out;
  };
  const std::string longest = "/docs/" + std::string(bytes - 6, 'a');
  const std::string tooLong = longest + "a";
  // A path up to the limit is answered as before: one this long is no stored
  // path, so it is the root's.
  run({
      {longest, R"(serve index.html etag "index.html" +X-Robots-Tag: noindex)"},
      {tooLong, "414"},
      {tooLong, "414", {.spa = true, .accept = "text/html"}},
      {tooLong + "/", "414", {.listing = true}},
      {"/shop/" + std::string(bytes, 'a'), "414"},  // a rule that would match
      {deep("/docs", segments - 1), R"(serve index.html etag "index.html" +X-Robots-Tag: noindex)"},
      {deep("/docs", segments), "414"},
      {tooLong, "serve index.html", {.files = true}},
      {deep("/docs", segments), "serve index.html", {.files = true}},
      {"/" + std::string(bytes, '/'), "serve index.html", {.files = true}},
  });
}

}  // namespace
}  // namespace hosting
