// UTF-8 validation, lower-casing and trimming of UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text::utf8 {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there begins none (overlong forms, surrogates and values above U+10FFFF
// included). ASCII bytes give 1.
std::size_t sequenceLength(std::string_view s, std::size_t i);

// True when all of `s` is valid UTF-8.
bool valid(std::string_view s);

// `s` with every byte that begins no valid sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);

// Unicode lower-casing; bytes that begin no valid sequence are kept as they are.
std::string lower(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

}  // namespace text::utf8
