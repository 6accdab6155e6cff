/*
 * Checks both directions of the manifest exchange: parsing the JSON a client sends into paths and
 * hashes, and writing the answer that lists files with their hash and size. The parse table holds
 * good and bad input together, and a row's error text decides which branch of the loop judges it.
 * Error messages are compared in full, so changing their wording breaks these rows.
 */
#include "store/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two different valid hashes, so that a path paired with the wrong one is noticed.
const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Puts the members in as they stand, without escaping, so a row can pass malformed entries too.
std::string files(const std::string& members) { return R"({"files": {)" + members + "}}"; }

TEST(ParseManifest, Table) {
  struct Case {
    const char* name;
    std::string json;
    store::Manifest want;  // when error is empty
    std::string error = {};
  };
  const std::string p = "invalid manifest: ";
  const std::string shape = p + R"(expected {"files": {"<path>": "<sha256>", ...}})";
  // Paths are compared after cleaning but reported as sent: ./a/b collides with a/b, and the
  // message quotes both spellings. Dropping one letter of kA leaves 63 digits; the added g makes
  // 64 again, so that row fails on the digit alone.
  const Case cases[] = {
      {"two files", files(R"("index.html": ")" + kA + R"(", "css/site.css": ")" + kB + R"(")"),
       {{"css/site.css", kB}, {"index.html", kA}}},
      {"paths are cleaned", files(R"("./a//b": ")" + kA + R"(", "c\\d": ")" + kB + R"(")"), {{"a/b", kA}, {"c/d", kB}}},
      {"no files", files(""), {}},
      {"other members ignored", R"({"version": 2, "files": {"x": ")" + kA + R"("}})", {{"x", kA}}},
      {"empty body", "", {}, p + "EOF"},
      {"truncated", R"({"files": {"x": ")", {}, p + "unexpected EOF"},
      {"not JSON", "hello", {}, p + "invalid character 'h': syntax error"},
      {"not an object", "[]", {}, shape},
      {"no files member", R"({"file": {}})", {}, shape},
      {"files not an object", R"({"files": ["x"]})", {}, shape},
      {"hash not a string", files(R"("x": 12)"), {}, p + "x: not a SHA-256 (64 lower-case hex digits)"},
      {"hash upper case", files(R"("x": ")" + std::string(64, 'A') + R"(")"), {}, p + "x: not a SHA-256 (64 lower-case hex digits)"},
      {"hash too short", files(R"("x": ")" + kA.substr(1) + R"(")"), {}, p + "x: not a SHA-256 (64 lower-case hex digits)"},
      {"hash not hex", files(R"("x": ")" + kA.substr(1) + R"(g")"), {}, p + "x: not a SHA-256 (64 lower-case hex digits)"},
      {"path refused", files(R"("./": ")" + kA + R"(")"), {}, p + "./: invalid path"},
      {"path over the limit", files("\"" + std::string(513, 'x') + "\": \"" + kA + "\""), {}, p + std::string(513, 'x') + ": invalid path"},
      {"same file after cleaning", files(R"("a/b": ")" + kA + R"(", "./a/b": ")" + kB + R"(")"), {},
       p + "./a/b: same file as a/b"},
      {"file under a file", files(R"("a": ")" + kA + R"(", "a/b": ")" + kB + R"(")"), {},
       p + "a/b: lies under the file a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store::parseManifest(c.json);
    if (c.error.empty()) {
      // Ends the test here, because reading the value of a failed result below would be undefined
      // or throw.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ManifestAnswer, WritesEveryFileWithOurEscaping) {
  // The answer keeps the order given: < sorts before i, yet index.html stays first.
  const std::vector<store::ManifestFile> fs = {{"index.html", kA, 12}, {"<b>&.txt", kB, 0}};
  EXPECT_EQ(store::manifestAnswer(fs).str(),
            R"({"files":{"index.html":{"sha256":")" + kA + R"(","size":12},)"
            R"("\u003cb\u003e\u0026.txt":{"sha256":")" + kB + R"(","size":0}}})");
  EXPECT_EQ(store::manifestAnswer({}).str(), R"({"files":{}})");
}

}  // namespace
