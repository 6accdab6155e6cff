/*
 * Checks the tar archive that is streamed from files on disk by letting the system's tar command
 * unpack it. The test writes source files, adds them under their archive paths, closes the body,
 * reads it in odd-sized pieces and compares the extracted tree with the input.
 */
#include "cli/tar_body.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The archive as the tar command reads it: every path and content comes
// back, long paths included (split into ustar's prefix, or in a pax header).
TEST(TarBody, ExtractsWithTar) {
  std::string tmpl = (fs::temp_directory_path() / "quorvel-tar-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  // ustar has 100 bytes for the name and 155 for the prefix. Here 120 bytes go to the prefix and
  // 94 to the name; further down, 160 and 101 are each too long for their field.
  const std::string longSplit = std::string(120, 'd') + "/" + std::string(90, 'f') + ".txt";  // 211 bytes
  const std::string longPax = std::string(200, 'p') + ".txt";                                 // no / to split at
  const std::string deepPax = std::string(160, 'a') + "/" + std::string(101, 'b');            // neither part fits
  const std::vector<std::pair<std::string, std::string>> files{
      {"index.html", "<h1>hi</h1>"},
      {"empty", ""},
      {"block/exact.bin", std::string(512, 'x')},
      {"block/over.bin", std::string(513, 'y')},
      {"ünï cödé/sp ace.txt", "utf-8"},
      {longSplit, "split"},
      {longPax, "pax"},
      {deepPax, "deep"},
  };
  cli::TarBody body;
  int n = 0;
  for (const auto& [path, content] : files) {
    // Sources get short numbered names, so the archive path comes from the argument and not from
    // the file on disk.
    const fs::path src = dir / ("src" + std::to_string(n++));
    std::ofstream(src, std::ios::binary) << content;
    body.addFile(path, src.string(), content.size());
  }
  body.close();
  EXPECT_EQ(body.contentType(), "application/x-tar");
  // Tar is made of 512-byte blocks, so contents of 513 bytes need padding to 1024.
  EXPECT_EQ(body.size() % 512, 0u);

  std::string bytes;
  char buf[1000];  // not a multiple of the block size
  for (;;) {
    auto got = body.read(buf, sizeof buf);
    ASSERT_TRUE(got) << got.error();
    if (*got == 0) break;
    bytes.append(buf, *got);
  }
  EXPECT_EQ(bytes.size(), body.size());
  EXPECT_EQ(body.filesDone(), files.size());
  // The stream closes with this statement, so the archive is complete before tar opens it.
  std::ofstream(dir / "site.tar", std::ios::binary) << bytes;
  fs::create_directory(dir / "out");
  const std::string cmd = "tar -xf '" + (dir / "site.tar").string() + "' -C '" + (dir / "out").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Counting the files catches extras, such as a pax header unpacked as a file of its own, which
  // the comparison by path would miss.
  std::size_t found = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
    if (e.is_regular_file()) ++found;
  EXPECT_EQ(found, files.size());
  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(slurp(dir / "out" / path), content);
  }
  fs::remove_all(dir);
}

}  // namespace
