/*
 * Wraps two settings in a one-record list, so the template's section shows exactly once.
 */
#include "pages/domains_section.h"

namespace pages {

void addDomainsSection(Data& page, const foundation::Config& cfg) {
  Data section;
  section.set("Verified", cfg.VerifyDomains).set("Limit", cfg.MaxDomainsPerArtifact);
  page.set("DomainsSection", List{section});
}

}  // namespace pages
