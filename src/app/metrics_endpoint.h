// The metrics listener's one answer, GET /metrics, and the families that
// the service's modules count into.
#pragma once

#include <functional>

#include "platform/http/message.h"

namespace app {

// Declares every family the service exposes (counters start at zero).
void describeServiceMetrics();

// GET (and HEAD) /metrics: the exposition; anything else 404 or 405.
http::Handler metricsHandler();

}  // namespace app
