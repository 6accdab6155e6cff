/*
 * Builds the refusal text for an oversized file from its quoted path and the limit in readable
 * units.
 */
#include "store/limits.h"

#include "foundation/quote.h"
#include "foundation/util.h"

namespace store {

std::string fileTooLargeMessage(std::string_view path, std::int64_t maxFileBytes) {
  return "file " + foundation::quoted(path) + " exceeds MAX_FILE_BYTES (" + foundation::humanBytes(maxFileBytes) + ")";
}

}  // namespace store
