// UTF-8 validation shared by the JSON writer and reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace foundation::utf8 {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there begins none (overlong forms, surrogates and values above U+10FFFF
// included). ASCII bytes give 1.
std::size_t sequenceLength(std::string_view s, std::size_t i);

// `s` with every byte that begins no valid sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);

}  // namespace foundation::utf8
