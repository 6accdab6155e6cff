#include "cli/tar_body.h"

#include <cstring>

namespace cli {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMaxUstarSize = 077777777777ull;  // 11 octal digits

std::string padding(std::uint64_t size) { return std::string((kBlock - size % kBlock) % kBlock, '\0'); }

void putOctal(char* field, std::size_t width, std::uint64_t value) {
  // width - 1 digits, zero-padded, and a NUL.
  field[width - 1] = '\0';
  for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}

std::string block(std::string_view name, std::string_view prefix, std::uint64_t size, char type) {
  std::string b(kBlock, '\0');
  char* h = b.data();
  name.copy(h, 100);
  putOctal(h + 100, 8, 0644);
  putOctal(h + 108, 8, 0);
  putOctal(h + 116, 8, 0);
  putOctal(h + 124, 12, size);
  putOctal(h + 136, 12, 0);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  prefix.copy(h + 345, 155);
  // The checksum counts its own field as spaces.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  putOctal(h + 148, 7, sum);
  h[155] = ' ';
  return b;
}

// "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(const std::string& key, const std::string& value) {
  const std::size_t rest = key.size() + value.size() + 3;  // ' ', '=', '\n'
  std::size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) len = std::to_string(len).size() + rest;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

}  // namespace

std::string TarBody::header(const std::string& path, std::uint64_t size) {
  std::string_view name = path, prefix;
  bool fits = path.size() <= 100;
  if (!fits && path.size() <= 256) {
    // Split at a '/' so that the prefix holds at most 155 bytes and the name at most 100.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (slash <= 155 && path.size() - slash - 1 <= 100 && slash + 1 < path.size()) {
        prefix = std::string_view(path).substr(0, slash);
        name = std::string_view(path).substr(slash + 1);
        fits = true;
        break;
      }
    }
  }
  std::string out;
  if (!fits || size > kMaxUstarSize) {
    std::string records;
    if (!fits) records += paxRecord("path", path);
    if (size > kMaxUstarSize) records += paxRecord("size", std::to_string(size));
    out = block("pax-header", "", records.size(), 'x') + records + padding(records.size());
    if (!fits) {
      name = std::string_view(path).substr(0, 100);
      prefix = {};
    }
  }
  out += block(name, prefix, size > kMaxUstarSize ? 0 : size, '0');
  return out;
}

void TarBody::addFile(const std::string& path, std::string source, std::uint64_t size) {
  addBytes(header(path, size));
  addFileContent(std::move(source), size);
  addBytes(padding(size));
}

void TarBody::close() { addBytes(std::string(2 * kBlock, '\0')); }

}  // namespace cli
