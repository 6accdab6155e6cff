// The route table that binds each module's handlers, and the top-level
// handler: the host dispatcher in front of it.
#pragma once

#include <string>
#include <vector>

#include "app/modules.h"
#include "platform/http/message.h"

namespace app {

struct Route {
  std::string Pattern;  // as http::Router takes it: "METHOD /path/{param}", or a path for every method
  http::Handler Handler;
};

// The routes in their order of registration; the last, "/", answers every
// other method and path with 404.
std::vector<Route> routeTable(Modules& m);

// Artifact hosts go to hosting::Host, the application host to the route table.
http::Handler appHandler(Modules& m);

}  // namespace app
