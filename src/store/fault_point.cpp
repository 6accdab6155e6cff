// The service's fault points: nothing. Alone in its file, so that an
// executable defining its own faultPoint does not pull this one in.
#include "store/fault_point.h"

namespace store {

boost::asio::awaitable<void> faultPoint(const char*) { co_return; }

}  // namespace store
