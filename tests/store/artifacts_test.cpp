/*
 * Checks four helpers of the artifact store by comparing their output with exact text: cutting a
 * string to a byte limit, building a file's public address, wording the quota error and writing an
 * artifact's JSON reply. The first two walk tables and trace the failing row by its input or the
 * input's size. The JSON test fixes the process time zone first, then reuses one artifact value,
 * without files and then with one.
 */
#include "store/artifacts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

TEST(CutUTF8, Table) {
  const std::string e = "\xc3\xa9";      // two bytes
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct C {
    std::string in;
    std::size_t max;
    std::string want;
  };
  // The limit counts bytes, and a character that would straddle it is dropped whole. With 119
  // letters and the two-byte character the text has 121 bytes; a cut at 120 would keep half of
  // that character, so the result ends at 119.
  const C cases[] = {
      {std::string(130, 'a'), 120, std::string(120, 'a')},
      {std::string(120, 'a'), 120, std::string(120, 'a')},
      {std::string(119, 'a') + e, 120, std::string(119, 'a')},
      {std::string(118, 'a') + e + "b", 120, std::string(118, 'a') + e},
      {std::string(119, 'a') + euro, 120, std::string(119, 'a')},
      {std::string(118, 'a') + euro, 120, std::string(118, 'a')},
      {std::string(117, 'a') + euro + "z", 120, std::string(117, 'a') + euro},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(store::cutUTF8(c.in, c.max), c.want);
  }
}

foundation::Config config() {
  foundation::Config c;
  c.PublicScheme = "https";
  c.BaseDomain = "quorvel.example";
  c.Port = "8080";
  return c;
}

TEST(FileURL, OnlyWhatStopsABrowserIsEncoded) {
  const std::string base = "https://0b0c8a58-5a53-4d8e-9f61-7d8c2cd0a6f2.quorvel.example/";
  struct C {
    const char* path;
    std::string want;
  };
  // The percent sign has to be encoded too, or a file really named %3F would be asked for as a
  // question mark; it becomes %253F.
  const C cases[] = {
      {"index.html", "index.html"},
      {"a b.html", "a b.html"},
      {"css/app.css", "css/app.css"},
      {"100%.txt", "100%25.txt"},
      {"a#b?c.txt", "a%23b%3Fc.txt"},
      {"%3F", "%253F"},
      {"caf\xc3\xa9+&=.txt", "caf\xc3\xa9+&=.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(store::fileURL(config(), "0b0c8a58-5a53-4d8e-9f61-7d8c2cd0a6f2", c.path), base + c.want);
  }
}

TEST(QuotaError, Message) {
  // Units step by 1024: 1181116006 / 1073741824 is about 1.1, while 1001 is below 1024 and stays
  // in bytes.
  EXPECT_EQ((store::QuotaError{1181116006, 1073741824}).message(), "storage quota exceeded: 1.1 GB of 1.0 GB used");
  EXPECT_EQ((store::QuotaError{1001, 1000}).message(), "storage quota exceeded: 1001 B of 1000 B used");
}

TEST(ArtifactJSON, MembersInOrderFilesOnlyWhenThere) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // The 120 ms come out as .12, because the fraction loses its trailing zero.
  const auto t = sys_days{year{2024} / 5 / 1} + 12h + 120ms;
  store::ArtifactJSON a{"0b0c8a58-5a53-4d8e-9f61-7d8c2cd0a6f2", "<site>", "https://x.example", t, t, 0, 0, {}};
  const std::string head =
      R"({"id":"0b0c8a58-5a53-4d8e-9f61-7d8c2cd0a6f2","name":"\u003csite\u003e","url":"https://x.example",)"
      R"("created_at":"2024-05-01T12:00:00.12Z","updated_at":"2024-05-01T12:00:00.12Z",)";
  EXPECT_EQ(store::artifactReply(a), R"({"artifact":)" + head + R"("size_bytes":0,"file_count":0}})");

  a.SizeBytes = 3;
  a.FileCount = 1;
  a.Files.push_back({"a b.txt", 3, "", t, "https://x.example/a b.txt"});
  EXPECT_EQ(store::artifactReply(a),
            R"({"artifact":)" + head +
                R"("size_bytes":3,"file_count":1,"files":[{"path":"a b.txt","size_bytes":3,"content_type":"",)"
                R"("updated_at":"2024-05-01T12:00:00.12Z","url":"https://x.example/a b.txt"}]}})");
}

}  // namespace
