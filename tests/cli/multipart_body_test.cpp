/*
 * Checks the multipart/form-data body that is produced piece by piece from text parts and files on
 * disk. Parts are added first, close() ends the list, and read() then hands out the bytes until it
 * returns 0. The second test makes a file differ from the size given to addFile and expects the
 * read to fail.
 */
#include "cli/multipart_body.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Collects the body until a read returns 0; on an error it records a failure and returns what it
// has so far.
std::string readAll(cli::MultipartBody& body, std::size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    EXPECT_TRUE(n) << (n ? "" : n.error());
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

class MultipartBodyTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "quorvel-mp-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The temporary stream closes at the end of the statement, so the 5 bytes are on disk before a
    // test reads them.
    std::ofstream(dir_ / "a") << "hello";
    std::ofstream(dir_ / "b");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(MultipartBodyTest, BytesAsTheServiceReadsThem) {
  cli::MultipartBody body("BND");
  body.addText("manifest", "manifest.json", "{}", "application/json");
  body.addFile("dir/say \"hi\"\\.txt", (dir_ / "a").string(), 5);
  body.addFile("empty", (dir_ / "b").string(), 0);
  body.close();
  const std::string want =
      "--BND\r\nContent-Disposition: form-data; name=\"manifest\"; filename=\"manifest.json\"\r\n"
      "Content-Type: application/json\r\n\r\n{}"
      "\r\n--BND\r\nContent-Disposition: form-data; name=\"dir/say \\\"hi\\\"\\\\.txt\"; "
      "filename=\"say \\\"hi\\\"\\\\.txt\"\r\n\r\nhello"
      "\r\n--BND\r\nContent-Disposition: form-data; name=\"empty\"; filename=\"empty\"\r\n\r\n"
      "\r\n--BND--\r\n";
  EXPECT_EQ(body.contentType(), "multipart/form-data; boundary=BND");
  // The size must be right before anything is read.
  EXPECT_EQ(body.size(), want.size());
  // Any chunk size gives the same bytes; a rewind starts over.
  for (std::size_t chunk : {1u, 3u, 7u, 4096u}) {
    SCOPED_TRACE(chunk);
    body.rewind();
    EXPECT_EQ(readAll(body, chunk), want);
    EXPECT_EQ(body.filesDone(), 2u);
  }
}

TEST_F(MultipartBodyTest, FileThatChangedIsAnError) {
  struct Case {
    const char* name;
    std::uint64_t announced;
    bool remove;
  } cases[] = {{"shrank", 9, false}, {"grew", 2, false}, {"vanished", 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "a") << "hello";
    cli::MultipartBody body("B");
    body.addFile("a", (dir_ / "a").string(), c.announced);
    // Removed after addFile, so the error has to come from reading.
    if (c.remove) fs::remove(dir_ / "a");
    char buf[64];
    std::expected<std::size_t, std::string> n;
    // Stops at an error or at the end; reaching the end leaves a value in n and fails the
    // assertion.
    while ((n = body.read(buf, sizeof buf)) && *n > 0) {
    }
    ASSERT_FALSE(n);
  }
}

}  // namespace
