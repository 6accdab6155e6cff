// The artifact page's Domains section: what its template needs besides the
// artifact (its list and actions are the API's, through web/static/domains.js).
#pragma once

#include "foundation/config.h"
#include "pages/pages.h"

namespace pages {

// Sets "DomainsSection" on the artifact page's data: shown once, with
// "Verified" when a TXT record is asked for (DOMAIN_VERIFICATION=dns).
void addDomainsSection(Data& page, const foundation::Config& cfg);

}  // namespace pages
