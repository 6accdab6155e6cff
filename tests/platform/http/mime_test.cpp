#include "platform/http/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(FileExtension, BackwardsScanStopsAtSlash) {
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"docs/guide.HTML", ".HTML"}, {"bundle.tar.gz", ".gz"}, {"assets.old/README", ""},
      {"Makefile", ""},             {".htaccess", ".htaccess"}, {"file.", "."},
      {"", ""},                     {"a/b/", ""},              {"/srv/d.x/artifacts/id/app.js", ".js"},
  };
  for (const auto& tc : cases) EXPECT_EQ(http::fileExtension(tc.path), tc.want) << tc.path;
}

TEST(MimeTypeFor, Table) {
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      // The built-in table, whatever the case of the extension.
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"Index.Html", "text/html; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"page.htm", "text/html; charset=utf-8"},
      {"app.js.map", "application/json"},
      {"data.json", "application/json; charset=utf-8"},
      {"feed.xml", "application/xml; charset=utf-8"},
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"logo.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},       // the registry says otherwise; the table wins
      {"app.js", "text/javascript; charset=utf-8"},
      {"site.webmanifest", "application/manifest+json"},
      {"font.woff2", "font/woff2"},
      {"/srv/data/artifacts/id/docs/README.md", "text/markdown; charset=utf-8"},
      {"favicon.\xc4\xb0" "CO", "image/x-icon"},  // İ lower-cases to i
      // No extension.
      {"Makefile", "application/octet-stream"},
      {"LICENSE", "application/octet-stream"},
      {"assets.old/README", "application/octet-stream"},
      {"file.", "application/octet-stream"},
      {"", "application/octet-stream"},
      // The system's registry beneath the table.
      {"archive.zip", "application/zip"},
      {"ARCHIVE.ZIP", "application/zip"},
      {"bundle.tar.gz", "application/gzip"},
      {"movie.M\xe2\x84\xaaV", "video/x-matroska"},  // KELVIN SIGN lower-cases to k
      {"invite.ics", "text/calendar; charset=utf-8"},  // text/ types gain a charset
      {"page.shtml", "text/html; charset=utf-8"},
      {"thing.no-such-extension", "application/octet-stream"},
      {"dir.zip/file", "application/octet-stream"},
  };
  for (const auto& tc : cases) EXPECT_EQ(http::mimeTypeFor(tc.path), tc.want) << tc.path;
}

TEST(MimeTypeFor, ConcurrentFirstUse) {
  // The registry is loaded on first use; many threads arriving at once must
  // all see it whole.
  std::vector<std::thread> threads;
  std::vector<std::string> got(16);
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] { got[i] = http::mimeTypeFor("x.zip"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "application/zip");
}

}  // namespace
