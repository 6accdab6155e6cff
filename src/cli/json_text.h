// JSON texts written straight into a string, for the command's large
// objects (the deploy's manifest, the folder's record): no document is
// built first.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Appends `s` as a JSON string: quoted, with '"', '\' and control
// characters escaped; other bytes are copied as they are.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace cli
