// The service's modules, built once over the one context that main sets up.
#pragma once

#include "accounts/api.h"
#include "app/observe.h"
#include "foundation/context.h"
#include "hosting/domain_api.h"
#include "hosting/host.h"
#include "pages/handlers.h"
#include "store/api.h"
#include "store/traffic.h"

namespace app {

struct Modules {
  explicit Modules(foundation::Context& ctx)
      : Context(ctx), Accounts(ctx), Store(ctx), Host(ctx), Domains(ctx, Host), Pages(ctx, Accounts), Traffic(ctx),
        Observe(ctx) {}

  foundation::Context& Context;
  accounts::Api Accounts;
  store::Api Store;
  hosting::Host Host;
  hosting::DomainApi Domains;
  pages::Pages Pages;
  store::Traffic Traffic;
  Observer Observe;
};

}  // namespace app
