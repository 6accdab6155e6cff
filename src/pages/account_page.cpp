// The Account page: the password form and the session list, both driven by
// the page's script through the API.
#include "pages/handlers.h"
#include "pages/pages.h"

namespace pages {

awaitable<void> Pages::pageAccount(Request&, Response& res, const User& user) {
  Data d;
  d.set("User", List{userData(user)});
  renderPage(res, "account.html", d);
  co_return;
}

}  // namespace pages
