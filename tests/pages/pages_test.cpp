/*
 * Renders the real page templates with hand-made data and looks for pieces of HTML in the result.
 * The fixture sets the time zone and prepares the templates once, the small builders fill a Data
 * for one kind of page, and render turns page name and data into a response. The tests then check
 * the shared layout, the content of each page, the escaping of values and the answer to an unknown
 * page. The timestamp formatter is tested at the end on plain strings, without the fixture.
 */
#include "pages/pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "accounts/user.h"

namespace {

using namespace std::chrono_literals;
using pages::Data;
using pages::List;

// The templates are prepared once for the whole suite, and the tests share them; each render
// builds its own response, so the tests do not depend on their order.
class Pages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Times are shown in the zone they carry: the server's, here two hours east of UTC.
    setenv("TZ", "XYZ-2", 1);
    // Makes the C library read the new TZ value. In this notation the sign is reversed, being what
    // is added to local time to reach UTC, so "-2" lies east of it. It has to come after setenv
    // and before a time is rendered.
    tzset();
    ASSERT_TRUE(pages::prepareTemplates().has_value());
  }

  // Starts from a fresh response, so status, headers and body checked by a test come from this one
  // render.
  static http::Response render(std::string_view page, const Data& data) {
    http::Response res;
    pages::renderPage(res, page, data);
    return res;
  }
};

// Goes through pages::userData instead of setting fields by hand, so the pages get the user in the
// shape the application's own function gives it.
Data user(const std::string& name, bool admin) {
  return pages::userData(accounts::User{7, name, admin});
}

// One row of the dashboard's table. The time is 12:34:56 UTC, which the page shows as "2024-05-01
// 14:34" in the suite's zone: two hours are added and the seconds dropped. The public URL is built
// from the id, so a test can derive the link it expects.
Data artifact(const std::string& id, const std::string& name, std::int64_t size) {
  Data a;
  a.set("ID", id)
      .set("Name", name)
      .set("URL", "http://" + id + ".quorvel.test")
      .set("UpdatedAt", std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2024) /
                                                                                    5 / 1)) + 12h + 34min + 56s)
      .set("SizeBytes", size)
      .set("FileCount", std::int64_t{2});
  return a;
}

// The user is passed as a list of one element. The used and quota texts are fixed and unrelated to
// pct, which lets a test pass 150 and find "width: 150%" in the page: the template does not cap
// the number.
Data dashboard(bool admin, List artifacts, std::int64_t pct = 0) {
  Data d;
  d.set("User", List{user("alice", admin)})
      .set("Artifacts", std::move(artifacts))
      .set("Used", "600 B")
      .set("Quota", "1000 B")
      .set("QuotaPct", pct)
      .set("AppURL", "https://quorvel.test")
      .set("MaxFileBytes", std::int64_t{268435456});
  return d;
}

// Valid and admin are independent: a used administrator code still gets the administrator heading,
// but with the notice in place of the form.
Data signup(const std::string& code, bool valid, bool admin) {
  Data d;
  d.set("Code", code).set("Valid", valid).set("IsAdmin", admin);
  return d;
}

// The ID is the same text as the constant id in WhatEachPageShows, which builds its expected links
// from it, so the two must change together. The file limit differs from the dashboard's, so each
// page is seen to print the value it was given.
Data artifactPage(bool admin, const std::string& name) {
  Data d;
  d.set("User", List{user("alice", admin)})
      .set("ID", "0b6f7c1e-3f55-4b2a-9d2c-5a1e2b3c4d5e")
      .set("Name", name)
      .set("URL", "http://0b6f7c1e-3f55-4b2a-9d2c-5a1e2b3c4d5e.quorvel.test")
      .set("AppURL", "https://quorvel.test")
      .set("MaxFileBytes", std::int64_t{1000});
  return d;
}

Data tokensPage(bool admin) {
  Data d;
  d.set("User", List{user("alice", admin)}).set("AppURL", "https://quorvel.test");
  return d;
}

// Counts the places where needle starts, moving on one character at a time, so overlapping matches
// count separately: "aa" is found twice in "aaa". The needles used below cannot overlap
// themselves.
std::size_t count(const std::string& s, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(Pages, LayoutFramesEveryPage) {
  // Walks the application's own list of page names, so a page added there is checked here without
  // a change. The data is empty, which means that each template must also render with none of its
  // values set.
  for (auto page : pages::kPageNames) {
    SCOPED_TRACE(std::string(page));
    auto res = render(page, Data{});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    const std::string& b = res.body;
    EXPECT_TRUE(b.starts_with("<!doctype html>\n<html lang=\"en\">")) << b.substr(0, 80);
    EXPECT_NE(b.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(b.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);
    EXPECT_NE(b.find("<link rel=\"icon\" href=\"data:,\">"), std::string::npos);
    EXPECT_NE(b.find("<link rel=\"stylesheet\" href=\"/static/style.css\">"), std::string::npos);
    // The shared script loads in the head, before any page script.
    const auto shared = b.find("<script src=\"/static/app.js\"></script>");
    // Fatal, because the position is compared in the next line and means nothing if the tag was
    // not found.
    ASSERT_NE(shared, std::string::npos);
    EXPECT_LT(shared, b.find("</head>"));
    EXPECT_NE(b.find("QUORVEL"), std::string::npos);
    EXPECT_TRUE(b.ends_with("</html>\n"));
  }
}

TEST_F(Pages, Titles) {
  struct Case {
    std::string_view page;
    Data data;
    std::string title;
  };
  // The artifact page takes its title from the artifact's name; the other titles are fixed words.
  const std::vector<Case> cases = {
      {"login.html", Data{}, "Sign in"},
      {"signup.html", signup("", false, false), "Sign up"},
      {"dashboard.html", dashboard(false, {}), "Dashboard"},
      {"artifact.html", artifactPage(false, "My site"), "My site"},
      {"admin.html", Data{}.set("User", List{user("root", true)}), "Admin"},
      {"account.html", Data{}.set("User", List{user("root", true)}), "Account"},
      {"tokens.html", tokensPage(false), "Tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page));
    // The separator is expected as the entity "&middot;", since the search runs over the HTML
    // source and not over what a browser shows.
    EXPECT_NE(render(c.page, c.data).body.find("<title>" + c.title + " &middot; Quorvel</title>"),
              std::string::npos);
  }
}

// Each case renders one page and lists pieces that must be in the source and pieces that must not.
// The absent list is what proves a condition in a template: a non-administrator gets no link to
// /admin, and an unusable signup code gets neither the form nor the script that posts it.
TEST_F(Pages, WhatEachPageShows) {
  struct Case {
    std::string name;
    std::string_view page;
    Data data;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string id = "0b6f7c1e-3f55-4b2a-9d2c-5a1e2b3c4d5e";
  // The pieces are compared byte for byte, line breaks and indentation included. The "Loading"
  // rows, for instance, expect a newline and ten spaces before the tr, so reindenting a template
  // breaks them although the page looks the same. The sample size of 1536 bytes is shown as "1.5
  // KB", 1536 / 1024.
  const std::vector<Case> cases = {
      {"login", "login.html", Data{},
       {"class=\"auth\"", "class=\"auth-box\"", "Sign in to manage your artifacts", "<form id=\"login-form\" data-next=\"\">",
        "name=\"username\" required autofocus autocomplete=\"username\"",
        "type=\"password\" name=\"password\" required autocomplete=\"current-password\"",
        "<button class=\"btn wide\" type=\"submit\">Sign in</button>", "<p class=\"error\" id=\"error\" aria-live=\"polite\"></p>",
        "fetch(\"/api/login\""},
       {}},
      {"signup without a valid code", "signup.html", signup("", false, false),
       {"Create your account", "This signup link is invalid or has already been used."},
       {"signup-form", "Create the admin account", "/api/signup"}},
      {"signup of a used admin code", "signup.html", signup("abc", false, true),
       {"Create the admin account", "This signup link is invalid or has already been used."},
       {"signup-form", "Create your account"}},
      {"signup of an open admin code", "signup.html", signup("c0ffee", true, true),
       {"Create the admin account", "<form id=\"signup-form\">",
        "Signup code\n        <input type=\"text\" name=\"code\" value=\"c0ffee\" readonly>",
        "name=\"username\" required autofocus", "required minlength=\"8\" autocomplete=\"new-password\"",
        "Create account</button>", "<p class=\"error\" id=\"error\" aria-live=\"polite\"></p>", "fetch(\"/api/signup\""},
       {"invalid or has already been used", "Create your account"}},
      {"signup of an open ordinary code", "signup.html", signup("c0ffee", true, false),
       {"Create your account", "signup-form"},
       {"Create the admin account"}},
      {"empty dashboard", "dashboard.html", dashboard(false, {}),
       {"<header class=\"top\">", "<span class=\"small mono muted\">alice</span>", "data-logout>Log out</button>",
        "<span>Storage</span><span>600 B / 1000 B</span>", "style=\"width: 0%\"",
        "<form id=\"create-form\"", "placeholder=\"Name (optional)\" maxlength=\"120\"",
        "type=\"file\" name=\"files\" multiple required", "Create</button>", "API: <code>",
        "<code>curl -b c.txt -F \"files=@index.html\" https://quorvel.test/api/artifacts</code>",
        "(one field per file, field name = target path)", "or raw body:",
        "<code>curl -b c.txt --data-binary @index.html \"https://quorvel.test/api/artifacts?path=index.html\"</code>",
        "curl -c c.txt -H 'Content-Type: application/json' -d \"{\\\"username\\\": \\\"alice\\\", ",
        " https://quorvel.test/api/login</code>",
        "<code class=\"cmd\">curl -H \"Authorization: Bearer $QUORVEL_TOKEN\" -F \"files=@index.html\" https://quorvel.test/api/artifacts</code>",
        "data-max-file-bytes=\"268435456\"", "data-folder>Folder</button>", "webkitdirectory",
        "href=\"/tokens\">Tokens</a>", "<th>Name</th><th>ID</th><th>Size</th><th>Updated</th><th>Public URL</th><th></th>",
        "<td colspan=\"6\" class=\"muted\">No artifacts yet &mdash; upload something above.</td>"},
       {"href=\"/admin\""}},
      {"dashboard of an administrator with an artifact", "dashboard.html",
       dashboard(true, {artifact(id, "Docs", 1536)}, 150),
       {"href=\"/admin\">Admin</a>", "<a href=\"/artifacts/" + id + "\">Docs</a>",
        "<td class=\"small mono muted\" data-label=\"ID\">" + id + "</td>", "1.5 KB", "2024-05-01 14:34",
        "href=\"http://" + id + ".quorvel.test\" target=\"_blank\" rel=\"noopener\"",
        "<a class=\"btn small\" href=\"/artifacts/" + id + "\" aria-label=\"Manage Docs\">Manage</a>",
        "aria-label=\"Copy the public URL of Docs\">Copy</button>", "style=\"width: 150%\""},
       {"No artifacts yet"}},
      {"artifact page", "artifact.html", artifactPage(false, "Docs"),
       {"<main class=\"wrap\" data-id=\"" + id + "\">", "<h1 class=\"page-title\">Docs</h1>", "Public URL: <a id=\"pub\"",
        "href=\"http://" + id + ".quorvel.test\" target=\"_blank\"", "id=\"copy\">Copy</button>",
        "<h2>Files</h2>", "<th>Path</th><th>Size</th><th>Updated</th><th></th>",
        "<tbody id=\"files-body\">\n          <tr><td colspan=\"4\" class=\"muted\">Loading&hellip;</td></tr>",
        "<h2>Upload files</h2>", "<form id=\"upload-form\"",
        "<code>curl -b c.txt -F \"css/app.css=@app.css\" https://quorvel.test/api/artifacts/" + id + "/files</code>",
        "the field name becomes the served path.", " https://quorvel.test/api/login</code>",
        "-F \"css/app.css=@app.css\" https://quorvel.test/api/artifacts/" + id + "/files</code>",
        "data-max-file-bytes=\"1000\"", "<label class=\"sr-only\" for=\"rename-name\">Name</label>",
        "<section id=\"deploy-section\" hidden>", "<h2>Replace all files</h2>", "<form id=\"deploy-form\"",
        "https://quorvel.test/api/artifacts/" + id + "/deploy</code>", "<section id=\"versions-section\" hidden>",
        "<tbody id=\"versions-body\">", "href=\"/tokens\">Tokens</a>", "<h2>Settings</h2>", "<form id=\"rename-form\"",
        "name=\"name\" value=\"Docs\" maxlength=\"120\" required", "Rename</button>",
        "<form id=\"settings-form\"", "name=\"site\"", "name=\"spa\"", "name=\"listing\"",
        "type=\"password\" name=\"password\"", "name=\"expires_at\"", "Save settings</button>",
        "<section class=\"danger-zone\">", "<h2>Danger zone</h2>",
        "<button class=\"btn danger\" type=\"button\" id=\"delete\">Delete artifact</button>",
        "href=\"/\">Dashboard</a>", "data-logout>Log out</button>"},
       {"href=\"/admin\""}},
      {"artifact page of an administrator", "artifact.html", artifactPage(true, "Docs"), {"href=\"/admin\">Admin</a>"}, {}},
      {"admin page", "admin.html", Data{}.set("User", List{user("root", true)}),
       {"<span class=\"small mono muted\">root</span>", "href=\"/\">Dashboard</a>", "data-logout>Log out</button>",
        "<h2>Signup links</h2>", "id=\"new-link\">Create single-use signup link</button>",
        "id=\"new-link-box\" hidden", "<input type=\"text\" id=\"link-url\" readonly>", "id=\"copy-link\">Copy</button>",
        "Creates a non-admin account. The link stops working after the first signup.",
        "<th>Link</th><th>Admin</th><th>Created</th><th>Status</th><th></th>",
        "<tbody id=\"links-body\">\n          <tr><td colspan=\"5\" class=\"muted\">Loading&hellip;</td></tr>",
        "<h2>Users</h2>", "<th>Username</th><th>Admin</th><th>Storage used</th><th>Created</th>",
        "<tbody id=\"users-body\">\n          <tr><td colspan=\"6\" class=\"muted\">Loading&hellip;</td></tr>",
        "<label class=\"sr-only\" for=\"link-url\">", "href=\"/tokens\">Tokens</a>",
        "id=\"new-admin-link\">Create administrator signup link</button>", "<select id=\"link-expiry\">",
        "<tbody id=\"link-details-body\">", "<form class=\"user-panel settings\" id=\"user-panel\" hidden>",
        "href=\"/account\">Account</a>"},
       {}},
      {"account page", "account.html", Data{}.set("User", List{user("alice", false)}),
       {"<span class=\"small mono muted\">alice</span>", "href=\"/account\" aria-current=\"page\">Account</a>",
        "<form id=\"password-form\"", "autocomplete=\"current-password\"", "id=\"revoke-others\">",
        "<tbody id=\"sessions-body\">\n          <tr><td colspan=\"4\" class=\"muted\">Loading&hellip;</td></tr>"},
       {"href=\"/admin\""}},
      {"tokens page", "tokens.html", tokensPage(false),
       {"<span class=\"small mono muted\">alice</span>", "href=\"/\">Dashboard</a>",
        "href=\"/tokens\" aria-current=\"page\">Tokens</a>", "data-logout>Log out</button>",
        "<h1 class=\"page-title\">API tokens</h1>", "<form id=\"token-form\"", "<label class=\"sr-only\" for=\"token-name\">",
        "<label class=\"sr-only\" for=\"token-expiry\">", "<option value=\"\">Never expires</option>",
        "id=\"new-token-box\" hidden", "<input type=\"text\" id=\"token-secret\" readonly>", "id=\"copy-token\">Copy</button>",
        "curl -H \"Authorization: Bearer $QUORVEL_TOKEN\" https://quorvel.test/api/artifacts</code>",
        "<th>Name</th><th>Created</th><th>Expires</th><th>Last used</th><th></th>",
        "<tbody id=\"tokens-body\">\n          <tr><td colspan=\"5\" class=\"muted\">Loading&hellip;</td></tr>"},
       {"href=\"/admin\""}},
      {"tokens page of an administrator", "tokens.html", tokensPage(true), {"href=\"/admin\">Admin</a>"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = render(c.page, c.data).body;
    // A missing piece prints the whole body, as the cause is often a small difference nearby.
    for (const auto& p : c.present) EXPECT_NE(body.find(p), std::string::npos) << "missing: " << p << "\n" << body;
    for (const auto& a : c.absent) EXPECT_EQ(body.find(a), std::string::npos) << "present: " << a;
  }
}

// Signup appears twice because its template has two branches, with and without a usable code, and
// each must yield exactly one heading.
TEST_F(Pages, EveryPageHasOneMainHeading) {
  const std::vector<std::pair<std::string_view, Data>> cases = {
      {"login.html", Data{}},
      {"signup.html", signup("c0ffee", true, false)},
      {"signup.html", signup("", false, false)},
      {"dashboard.html", dashboard(false, {})},
      {"artifact.html", artifactPage(false, "Docs")},
      {"admin.html", Data{}.set("User", List{user("root", true)})},
      {"account.html", Data{}.set("User", List{user("root", true)})},
      {"tokens.html", tokensPage(false)},
  };
  for (const auto& [page, data] : cases) {
    SCOPED_TRACE(std::string(page));
    // The needle leaves the tag open, so a heading with attributes, such as the artifact page's
    // class, is counted too.
    EXPECT_EQ(count(render(page, data).body, "<h1"), 1u);
  }
}

TEST_F(Pages, InvalidSignupPageHasNoScriptOfItsOwn) {
  const std::string body = render("signup.html", signup("", false, false)).body;
  // The one script left is the shared /static/app.js that the layout puts in the head.
  EXPECT_EQ(count(body, "<script"), 1u);
  EXPECT_EQ(body.find("<form"), std::string::npos);
}

TEST_F(Pages, ValuesAreEscapedWhereTheyLand) {
  // Holds the five characters that matter in HTML text and quoted attributes: both angle brackets,
  // both quotes and the ampersand. The next string is the same value with each of them escaped
  // once; escaping twice would turn "&lt;" into "&amp;lt;" and fail the searches below.
  const std::string evil = "<img src=x onerror=alert(1)>\"'&";
  const std::string html = "&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;";
  {
    SCOPED_TRACE("artifact page");
    const std::string body = render("artifact.html", artifactPage(false, evil)).body;
    // Searching for the bare tag covers the whole page, including places the checks below do not
    // name.
    EXPECT_EQ(body.find("<img"), std::string::npos);
    EXPECT_NE(body.find("<title>" + html + " &middot; Quorvel</title>"), std::string::npos);
    EXPECT_NE(body.find("<h1 class=\"page-title\">" + html + "</h1>"), std::string::npos);
    // Inside an attribute the quote is the dangerous character: unescaped, it would end the value
    // early.
    EXPECT_NE(body.find("name=\"name\" value=\"" + html + "\""), std::string::npos);
  }
  {
    SCOPED_TRACE("dashboard");
    // The id carries a space, quotes and an ampersand for the link check below. As a URL component
    // the space becomes "+", each quote "%22" and the ampersand "%26", so it reads id+%22x%22%26y.
    Data d = dashboard(false, {artifact("id \"x\"&y", evil, 1)});
    // Reaches into the list that dashboard() stored under "User"; std::get throws if that entry
    // ever holds another type.
    std::get<List>(d.values["User"])[0].set("Username", "<b>bob</b>");
    const std::string body = render("dashboard.html", d).body;
    EXPECT_EQ(body.find("<img"), std::string::npos);
    EXPECT_EQ(body.find("<b>bob"), std::string::npos);
    EXPECT_NE(body.find(">" + html + "</a>"), std::string::npos);
    // Inside a URL a value is escaped as a URL component.
    EXPECT_NE(body.find("href=\"/artifacts/id+%22x%22%26y\""), std::string::npos);
  }
  {
    // What a formatting modifier passes through is still escaped after it.
    SCOPED_TRACE("formatted values");
    Data a = artifact("x", "n", 0);
    // Puts text where a time and a number belong. The formatters hand on what they cannot format,
    // so only the escaping that follows stands between this text and the page.
    a.set("UpdatedAt", evil).set("SizeBytes", evil);
    const std::string body = render("dashboard.html", dashboard(false, {a})).body;
    EXPECT_EQ(body.find("<img"), std::string::npos);
    // Tied to the cell's label, so the size and the update time are each checked in their own
    // column.
    EXPECT_EQ(count(body, "data-label=\"Size\">" + html + "</td>"), 1u) << body;
    EXPECT_EQ(count(body, "data-label=\"Updated\">" + html + "</td>"), 1u) << body;
  }
  {
    SCOPED_TRACE("signup code");
    // The code would close the value attribute and the tag, then open a script, if it were written
    // as it is.
    const std::string body = render("signup.html", signup("\"><script>x()</script>", true, false)).body;
    EXPECT_NE(body.find("value=\"&quot;&gt;&lt;script&gt;x()&lt;/script&gt;\" readonly"), std::string::npos);
  }
}

// The visitor gets a general text, while the page name and the reason go to the log only.
TEST_F(Pages, UnknownPageAnswersPlain500AndIsLogged) {
  // The capture must begin before the render, since the log line is written to stderr during it,
  // and fetching the text ends the capture.
  testing::internal::CaptureStderr();
  auto res = render("missing.html", Data{});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers.get("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(res.body, "internal server error\n");
  // Only the beginning of the line is fixed; what follows the colon is the reason and may change
  // its wording.
  EXPECT_NE(log.find("render missing.html: "), std::string::npos) << log;
}

// The suite's setup has already prepared the templates, so this is a repeated call, and it must
// report success again.
TEST_F(Pages, PreparingAgainKeepsTheFirstOutcome) { EXPECT_TRUE(pages::prepareTemplates().has_value()); }

// The formatter works on the text alone: it keeps date, hour and minute as written and does not
// apply the offset, so 14:00 at +02:00 stays 14:00.
TEST(FormatTs, Cases) {
  struct Case {
    std::string in, out;
  };
  // Seconds are cut, not rounded: 23:59:59.999999 on the last day of 1999 stays 23:59. Text that
  // is no date with a time comes back unchanged. "not a time at all" has 17 characters, more than
  // the 16 of "2024-05-01T12:00", so length alone does not make a timestamp.
  const std::vector<Case> cases = {
      {"2024-05-01T14:00:00.12+02:00", "2024-05-01 14:00"},
      {"2024-05-01T12:00:00Z", "2024-05-01 12:00"},
      {"1999-12-31T23:59:59.999999-08:00", "1999-12-31 23:59"},
      {"2024-05-01T12:00", "2024-05-01 12:00"},
      {"2024-05-01", "2024-05-01"},
      {"not a time at all", "not a time at all"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pages::formatTs(c.in), c.out);
  }
}

}  // namespace
