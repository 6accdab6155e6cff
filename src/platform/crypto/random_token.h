// Secret tokens: session, signup and probe names.
#pragma once

#include <string>

namespace crypto {

// 64 lower-case hexadecimal characters from 32 bytes of the OS's secure source.
std::string randomToken();

}  // namespace crypto
