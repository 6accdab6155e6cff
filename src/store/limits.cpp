/*
 * Words the refusal of an oversized file, with its path quoted and the limit made readable.
 */
#include "store/limits.h"

#include "platform/text/human_bytes.h"
#include "platform/text/quote.h"

namespace store {

std::string fileTooLargeMessage(std::string_view path, std::int64_t maxFileBytes) {
  return "file " + text::quoted(path) + " exceeds MAX_FILE_BYTES (" + text::humanBytes(maxFileBytes) + ")";
}

}  // namespace store
