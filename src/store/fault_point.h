// Named points in the steps of a change to an artifact folder, where a test
// can stop the process to see what a crash there leaves. In the service each
// one does nothing: only the test executable links a definition that acts.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace store {

// Reached at the point `name` (a string literal).
boost::asio::awaitable<void> faultPoint(const char* name);

}  // namespace store
