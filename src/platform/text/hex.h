// Hexadecimal digits of bytes: digests and tokens in lower case, the
// escapes of percent-encoding in upper case. Header-only, so that the
// deploy command, which links none of the service's libraries, shares it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hex {

enum class Case { Lower, Upper };

// The digit of a value from 0 to 15.
constexpr char digit(unsigned v, Case c = Case::Lower) {
  return (c == Case::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[v & 15];
}

// Appends the two digits of `byte`.
inline void append(std::string& out, unsigned char byte, Case c = Case::Lower) {
  out += digit(byte >> 4, c);
  out += digit(byte & 15, c);
}

// Two lower-case digits for each of `n` bytes.
inline std::string encode(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) append(out, bytes[i]);
  return out;
}

inline std::string encode(std::string_view bytes) {
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace hex
