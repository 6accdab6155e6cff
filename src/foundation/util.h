// Small shared helpers: secret tokens and human-readable sizes.
#pragma once

#include <cstdint>
#include <string>

namespace foundation {

// 64 lower-case hexadecimal characters from 32 bytes of the OS's secure source.
std::string randomToken();
// "1023 B", "1.5 KB", "256.0 MB".
std::string humanBytes(std::int64_t n);

}  // namespace foundation
