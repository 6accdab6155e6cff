// Content negotiation from the request's Accept and Accept-Encoding fields:
// comma-separated lists whose elements may carry a q-value ("gzip;q=0.5"; 1
// when absent, 0 when malformed). Every field of the name counts, in order;
// a name listed again takes the later q-value.
#pragma once

#include <string_view>

#include "platform/http/message.h"

namespace http {

// Whether an Accept field names text/html with a q-value above 0 ("*/*"
// alone does not count: a script's request is no page's).
bool acceptsHtml(const Headers& h);

enum class Coding { Identity, Brotli, Gzip };

// The q-values that Accept-Encoding gives the codings a server may have
// stored; -1 for one it does not name. "x-gzip" is gzip.
struct AcceptedCodings {
  double brotli = -1, gzip = -1, any = -1;
};

AcceptedCodings acceptedCodings(const Headers& h);

// The coding that the client takes among those on offer: the higher q-value,
// brotli on a tie; a coding not named takes the q-value of "*".
Coding chooseCoding(const AcceptedCodings& accepted, bool haveBrotli, bool haveGzip);

}  // namespace http
