/*
 * Compares the files built into the program with their sources under web/ and checks that lookup
 * by path matches whole names only.
 */
#include "foundation/embedded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// A file that cannot be opened yields an empty string, which then shows up as a mismatch with any
// embedded file that has content.
std::string readSource(const std::string& rel) {
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/web/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Embedded, FilesMatchTheWebFolder) {
  for (const char* rel : {"static/app.js", "static/style.css", "templates/layout.html"}) {
    SCOPED_TRACE(rel);
    const auto data = embedded::find(rel);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(std::string(*data), readSource(rel));
  }
}

TEST(Embedded, TableIsSortedAndLookupsAreExact) {
  const auto files = embedded::files();
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const embedded::File& a, const embedded::File& b) { return a.path < b.path; }));
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    const auto found = embedded::find(f.path);
    ASSERT_TRUE(found.has_value());
    // Comparing addresses, not bytes, shows that the lookup returned this very entry; two entries
    // sharing a path would fail here.
    EXPECT_EQ(found->data(), f.data.data());
  }
  // Near misses: a folder, a name one character short or long, and a leading slash.
  for (const char* missing : {"", "static", "static/", "static/app.j", "static/app.jsx", "/static/app.js", "zzz"}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(embedded::find(missing).has_value());
  }
}

}  // namespace
