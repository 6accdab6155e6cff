// API tokens against the running service: the life cycle and what the table
// keeps, Bearer on the guarded API routes and nowhere else, expiry and
// revocation, the header against the cookie, last_used_at, and the rules of
// the creation body.
#include <boost/json.hpp>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using e2e::Client;
using e2e::HeaderList;
using e2e::HttpResponse;
using e2e::TestUser;

// A body that is not JSON fails the test here but still gives back a null value, so the caller
// goes on. A caller that then uses at() on it gets an exception, while create() checks for an
// object first.
json::value parse(const HttpResponse& r) {
  try {
    return json::parse(r.body);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << r.body;
    return json::value();
  }
}

// Serializing through the JSON library escapes quotes and backslashes in the message. The newline
// belongs to the answer: "token not found" becomes {"error":"token not found"} and a line feed.
std::string errorBody(const std::string& message) { return json::serialize(json::object{{"error", message}}) + "\n"; }

// The body is compared byte for byte, so a further member or a missing final newline fails too.
// Both checks are EXPECT, so a loop over cases goes on after a mismatch.
void expectErr(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, errorBody(message));
}

// The value is the string "true", not a JSON boolean, and the comparison as text keeps that apart.
void expectOK(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":\"true\"}\n");
}

// The list holds exactly one field, so callers can take h[0] and put a Content-Type beside it.
HeaderList bearer(const std::string& secret) { return {{"Authorization", "Bearer " + secret}}; }

// Lower-case hex and nothing else after the four-character prefix. That length is why the tests
// take substr(4) to get the random part.
const std::regex kSecret("qvt_[0-9a-f]{64}");
// A fraction of a second must not end in zero: "12:00:00.5Z" and "12:00:00Z" match, "12:00:00.50Z"
// and "12:00:00.Z" do not. The zone is either Z or a numeric offset with a colon.
const std::regex kTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d*[1-9])?(Z|[+-]\d{2}:\d{2}))");

// Keeps its defaults, id 0 and an empty secret, when create() could not read a token from the
// answer.
struct Created {
  std::int64_t id = 0;
  std::string secret;
};

// Each test signs in users of its own, so checks on one user's list or count do not depend on what
// other tests left in the tables. Checks over whole tables compare a count before with a count
// after instead.
class Tokens : public e2e::ServiceSuite<Tokens> {
 protected:
  // A new user with a session cookie on `c`.
  static TestUser newUser(Client& c, bool admin = false) {
    // One counter for all calls in the process: the first user is tok1, the next tok2, so no two
    // tests ask for the same name.
    static std::atomic<int> n{0};
    return svc().signIn(c, "tok" + std::to_string(++n), admin);
  }

  // The client must carry a session cookie, because this route refuses Bearer. The failures are
  // EXPECT and ADD_FAILURE since the ASSERT macros need a function that returns void, so a test
  // goes on with an empty Created after a failure.
  static Created create(Client& c, const std::string& body = "{}") {
    auto r = c.postJSON("/api/tokens", body);
    EXPECT_EQ(r.status, 201) << r.body;
    json::value v = parse(r);
    Created out;
    // if_object() gives a null pointer for anything but an object, including the null value
    // parse() returns for bad JSON. Testing both members first keeps the at() calls below from
    // throwing for a missing one.
    if (const auto* o = v.if_object(); o && o->contains("token") && o->contains("secret")) {
      out.id = o->at("token").at("id").as_int64();
      out.secret = std::string(o->at("secret").as_string());
    } else {
      ADD_FAILURE() << "no token in " << r.body;
    }
    return out;
  }

  // A client without cookies that sends the token.
  static HttpResponse me(const std::string& secret) { return svc().client().get("/api/me", bearer(secret)); }

  // A column name cannot be a bound parameter, so it is pasted into the statement; callers pass
  // literals. The result is nullopt both for a NULL column and for a row that does not exist. The
  // cast to text lets timestamps be compared as strings.
  static std::optional<std::string> column(std::int64_t id, const std::string& name) {
    return svc().sql().value("SELECT " + name + "::text FROM api_tokens WHERE id = $1", {std::to_string(id)});
  }

  // Built by hand because the tests compare the whole body, member order included. The username
  // goes in unescaped, which holds for the plain names newUser() makes.
  static std::string userJSON(const TestUser& u, bool admin = false) {
    return "{\"user\":{\"id\":" + std::to_string(u.id) + ",\"username\":\"" + u.username +
           "\",\"is_admin\":" + (admin ? "true" : "false") + "}}\n";
  }
};

TEST_F(Tokens, LifeCycleShowsTheSecretOnceAndKeepsOnlyItsHash) {
  Client c = svc().client();
  TestUser u = newUser(c);
  auto r = c.postJSON("/api/tokens", R"({"name":"ci","expires_in_days":30})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // Members in this order; the secret beside the token, not inside it.
  const std::regex shape(
      R"re(\{"token":\{"id":(\d+),"name":"ci","created_at":"([^"]+)","expires_at":"([^"]+)","last_used_at":null\},"secret":"(qvt_[0-9a-f]{64})"\}\n)re");
  std::smatch m;
  // Must be an ASSERT: the id, the times and the secret used below are all taken from this match.
  ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
  // The shape above takes any text without quotes as a time, so the format of both times is
  // checked separately here.
  EXPECT_TRUE(std::regex_match(m[2].str(), kTime)) << m[2];
  EXPECT_TRUE(std::regex_match(m[3].str(), kTime)) << m[3];
  const std::string id = m[1], secret = m[4];
  // The database does the subtraction on its own stored values, so neither the test's clock nor
  // the rounding of printed times matters. PostgreSQL writes a true boolean as "t" in text form.
  EXPECT_EQ(svc().sql().value("SELECT expires_at - created_at = interval '30 days' FROM api_tokens WHERE id = $1", {id}),
            "t");

  // Hashed at rest: no column of any row holds the secret or its random part,
  // and the stored hash is the SHA-256 of the whole secret text.
  const auto rows = svc().sql().exec("SELECT row_to_json(t)::text FROM api_tokens t");
  // With no rows the loop below would check nothing and pass.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    // Searching without the "qvt_" prefix also catches a row that stored just the random part.
    EXPECT_EQ(row[0]->find(secret.substr(4)), std::string::npos) << *row[0];
  }
  // The prefix is part of what is hashed, and the digest is kept as lower-case hex text. Hashing
  // only the 64 random characters would give another value and fail here.
  EXPECT_EQ(svc().sql().value("SELECT secret_hash = encode(sha256(convert_to($1, 'UTF8')), 'hex') FROM api_tokens "
                              "WHERE id = $2",
                              {secret, id}),
            "t");

  // The list never shows it again.
  auto list = c.get("/api/tokens");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(secret.substr(4)), std::string::npos) << list.body;
  // Not even a member of that name may appear. This works because the token's own name, "ci", does
  // not contain the word.
  EXPECT_EQ(list.body.find("secret"), std::string::npos) << list.body;
  auto tokens = parse(list).at("tokens").as_array();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].at("id").as_int64(), std::stoll(id));
  EXPECT_EQ(tokens[0].at("name").as_string(), "ci");

  auto used = me(secret);
  EXPECT_EQ(used.status, 200);
  EXPECT_EQ(used.body, userJSON(u));

  // Revoked: the answer of revoking a signup link, then refused everywhere.
  expectOK(c.del("/api/tokens/" + id));
  expectErr(me(secret), 401, "authentication required");
  // Revoking twice gives the same 404 as an id that was never there, so the first call must have
  // taken the token out of the caller's reach.
  expectErr(c.del("/api/tokens/" + id), 404, "token not found");
  EXPECT_EQ(c.get("/api/tokens").body, "{\"tokens\":[]}\n");
}

TEST_F(Tokens, ListIsNewestFirstAndPerUser) {
  Client a = svc().client(), b = svc().client();
  newUser(a);
  newUser(b);
  const Created first = create(a, R"({"name":"first"})");
  const Created second = create(a, R"({"name":"second"})");
  create(b, R"({"name":"other"})");
  // Same creation instant or not, the later token comes first.
  svc().sql().exec("UPDATE api_tokens SET created_at = now() WHERE id IN ($1, $2)",
                   {std::to_string(first.id), std::to_string(second.id)});
  // Within one statement now() is a single value, so both rows carry the same created_at and the
  // order rests on the tie-break alone. A size of two also shows that b's token is not in a's
  // list.
  auto tokens = parse(a.get("/api/tokens")).at("tokens").as_array();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].at("name").as_string(), "second");
  EXPECT_EQ(tokens[1].at("name").as_string(), "first");
  // Puts the earlier token an hour ahead, which must turn the order round: creation time counts
  // before the tie-break.
  svc().sql().exec("UPDATE api_tokens SET created_at = now() + interval '1 hour' WHERE id = $1",
                   {std::to_string(first.id)});
  tokens = parse(a.get("/api/tokens")).at("tokens").as_array();
  EXPECT_EQ(tokens[0].at("name").as_string(), "first");
}

TEST_F(Tokens, BearerWorksOnEveryGuardedApiRoute) {
  Client owner = svc().client();
  TestUser u = newUser(owner);
  const Created t = create(owner);
  const HeaderList h = bearer(t.secret);
  Client c = svc().client();  // no cookie at all

  auto who = c.get("/api/me", h);
  EXPECT_EQ(who.body, userJSON(u));
  EXPECT_EQ(c.get("/api/quota", h).status, 200);
  auto made = c.post("/api/artifacts?path=index.html", "<h1>hi</h1>",
                     {h[0], {"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id(parse(made).at("artifact").at("id").as_string());
  EXPECT_EQ(parse(c.get("/api/artifacts", h)).at("artifacts").as_array().size(), 1u);
  EXPECT_EQ(c.get("/api/artifacts/" + id, h).status, 200);
  // The list is built anew from h[0] because this request needs a JSON Content-Type beside the
  // token.
  expectOK(c.request("PATCH", "/api/artifacts/" + id, {h[0], {"Content-Type", "application/json"}}, R"({"name":"n"})"));
  EXPECT_EQ(c.post("/api/artifacts/" + id + "/files?path=a.txt", "a", {h[0], {"Content-Type", "text/plain"}}).status,
            200);
  expectOK(c.del("/api/artifacts/" + id + "/files?path=a.txt", h));
  // The artifact is the token owner's, as the session sees it.
  EXPECT_EQ(parse(owner.get("/api/artifacts/" + id)).at("artifact").at("name").as_string(), "n");
  expectOK(c.del("/api/artifacts/" + id, h));
  expectErr(owner.get("/api/artifacts/" + id), 404, "artifact not found");

  // A secret that is no token's gets the 401 of a missing session on every
  // one of them, and changes nothing.
  const HeaderList bad = bearer("qvt_" + std::string(64, '0'));
  // Uploaded with the cookie after the first artifact was deleted, so it is the owner's sole
  // artifact and element [0] on the next line is this one.
  owner.post("/api/artifacts?path=keep.txt", "k", {{"Content-Type", "text/plain"}});
  const std::string kept(parse(owner.get("/api/artifacts")).at("artifacts").as_array()[0].at("id").as_string());
  struct Route {
    std::string method, target, body;
  };
  const Route routes[] = {
      {"GET", "/api/me", ""},
      {"GET", "/api/quota", ""},
      {"GET", "/api/artifacts", ""},
      {"POST", "/api/artifacts?path=x.txt", "x"},
      {"GET", "/api/artifacts/" + kept, ""},
      {"PATCH", "/api/artifacts/" + kept, R"({"name":"stolen"})"},
      {"POST", "/api/artifacts/" + kept + "/files?path=x.txt", "x"},
      {"DELETE", "/api/artifacts/" + kept + "/files?path=keep.txt", ""},
      {"DELETE", "/api/artifacts/" + kept, ""},
  };
  for (const auto& rt : routes) {
    SCOPED_TRACE(rt.method + " " + rt.target);
    // One Content-Type serves all routes, even the PATCH with its JSON body. The expected answer
    // is the 401 whatever the type says.
    expectErr(c.request(rt.method, rt.target, {bad[0], {"Content-Type", "text/plain"}}, rt.body), 401,
              "authentication required");
  }
  auto still = parse(owner.get("/api/artifacts/" + kept)).at("artifact");
  // "artifact" is the name it got when uploaded without one, so the PATCH to "stolen" had no
  // effect.
  EXPECT_EQ(still.at("name").as_string(), "artifact");
  // Still one file: the refused POST added no x.txt and the refused DELETE took no keep.txt away.
  EXPECT_EQ(still.at("files").as_array().size(), 1u);
  EXPECT_EQ(parse(owner.get("/api/artifacts")).at("artifacts").as_array().size(), 1u);
}

TEST_F(Tokens, SessionOnlyRoutesAndPagesRefuseBearer) {
  Client admin = svc().client();
  // An administrator, so that the refusals on the admin routes below cannot come from missing
  // rights.
  TestUser u = newUser(admin, /*admin=*/true);
  const Created t = create(admin);
  const HeaderList h = bearer(t.secret);
  Client bare = svc().client();
  // Signup links belong to no single test, so the count is taken before the requests and compared
  // with the one after them.
  const auto links = svc().sql().value("SELECT count(*) FROM signup_tokens");

  struct Route {
    std::string method, target, body;
  };
  const Route api[] = {
      {"GET", "/api/tokens", ""},
      {"POST", "/api/tokens", "{}"},
      {"DELETE", "/api/tokens/" + std::to_string(t.id), ""},
      {"GET", "/api/admin/users", ""},
      {"GET", "/api/admin/signup-links", ""},
      {"POST", "/api/admin/signup-links", "{}"},
      {"DELETE", "/api/admin/signup-links/" + std::string(64, 'a'), ""},
  };
  for (const auto& rt : api) {
    SCOPED_TRACE(rt.method + " " + rt.target);
    const HeaderList headers{h[0], {"Content-Type", "application/json"}};
    // A valid administrator token signs nobody in here, and with the header
    // present the valid administrator cookie does not either.
    expectErr(bare.request(rt.method, rt.target, headers, rt.body), 401, "authentication required");
    expectErr(admin.request(rt.method, rt.target, headers, rt.body), 401, "authentication required");
  }
  // The token made above must be the sole one left: two would mean that the POST went through,
  // none that the DELETE did.
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM api_tokens WHERE user_id = $1", {std::to_string(u.id)}), "1")
      << "a token was made or revoked";
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM signup_tokens"), links) << "a signup link was made";

  // Pages never take the token, and never look at the header: the cookie decides.
  for (const std::string page : {"/", "/admin", "/tokens", "/artifacts/00000000-0000-0000-0000-000000000000"}) {
    SCOPED_TRACE(page);
    auto r = bare.get(page, h);
    // A page sends the browser to the login form where an API route would answer 401.
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/login");
  }
  EXPECT_EQ(admin.get("/", h).status, 200);
  EXPECT_EQ(admin.get("/admin", h).status, 200);
  EXPECT_EQ(admin.get("/tokens", h).status, 200);
  // Without the header the cookie works on the session-only routes as ever.
  EXPECT_EQ(admin.get("/api/tokens").status, 200);
  EXPECT_EQ(admin.get("/api/admin/users").status, 200);
}

TEST_F(Tokens, TheHeaderAloneDecides) {
  Client a = svc().client(), b = svc().client();
  TestUser ua = newUser(a);
  TestUser ub = newUser(b);
  const Created tb = create(b);
  const Created ta = create(a);

  // With a's valid cookie, b's token makes the request b's; a bad header
  // makes it nobody's.
  EXPECT_EQ(a.get("/api/me", bearer(tb.secret)).body, userJSON(ub));
  std::string upperHex = ta.secret.substr(4);
  // std::toupper is undefined for negative values, hence the cast to unsigned char before the
  // call.
  for (char& ch : upperHex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, value;
    int status;
  };
  const Case cases[] = {
      {"no such token", "Bearer qvt_" + std::string(64, 'f'), 401},
      {"empty credential", "Bearer", 401},
      {"blank credential", "Bearer   ", 401},
      {"upper-case hex", "Bearer qvt_" + upperHex, 401},
      {"without the prefix", "Bearer " + ta.secret.substr(4), 401},
      {"a session token as bearer", "Bearer " + ua.token, 401},
      {"scheme in any case, blanks around", "bEARER \t" + ta.secret + "  ", 200},
      // Other schemes (a front server's Basic) leave the cookie in charge.
      {"basic", "Basic dXNlcjpwYXNz", 200},
      {"scheme that only starts with Bearer", "Bearerx " + ta.secret, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = a.get("/api/me", {{"Authorization", k.value}});
    EXPECT_EQ(r.status, k.status) << r.body;
    // Each accepted case must answer as a: the one with a's own token through that token, the two
    // with other schemes through a's cookie.
    if (k.status == 200) {
      EXPECT_EQ(r.body, userJSON(ua));
    }
  }
  // Two Bearer fields: neither is trusted, not even when both are valid.
  expectErr(a.get("/api/me", {{"Authorization", "Bearer " + ta.secret}, {"Authorization", "Bearer " + tb.secret}}),
            401, "authentication required");
  // A Basic field beside a Bearer one: the Bearer one decides.
  EXPECT_EQ(a.get("/api/me", {{"Authorization", "Basic eDp5"}, {"Authorization", "Bearer " + tb.secret}}).body,
            userJSON(ub));
}

TEST_F(Tokens, ExpiredAndRevokedTokensAreRefused) {
  Client c = svc().client();
  TestUser u = newUser(c);
  const Created t = create(c, R"({"expires_in_days":1})");
  // Shows that the token worked before its expiry is moved, so the 401 below comes from the expiry
  // and nothing else.
  EXPECT_EQ(me(t.secret).status, 200);
  svc().sql().exec("UPDATE api_tokens SET expires_at = now() - interval '1 second' WHERE id = $1",
                   {std::to_string(t.id)});
  expectErr(me(t.secret), 401, "authentication required");
  // Still listed, so that its owner can see and revoke it.
  EXPECT_EQ(parse(c.get("/api/tokens")).at("tokens").as_array().size(), 1u);
  // The cookie does not rescue a request whose token is expired.
  expectErr(c.get("/api/me", bearer(t.secret)), 401, "authentication required");
  EXPECT_EQ(c.get("/api/me").body, userJSON(u));
  expectOK(c.del("/api/tokens/" + std::to_string(t.id)));

  // Tokens go with their user.
  Client d = svc().client();
  TestUser gone = newUser(d);
  const Created t2 = create(d);
  EXPECT_EQ(me(t2.secret).status, 200);
  // The user is deleted straight in the database, without a request to the service, and the token
  // row must be gone right after.
  svc().sql().exec("DELETE FROM users WHERE id = $1", {std::to_string(gone.id)});
  EXPECT_EQ(column(t2.id, "id"), std::nullopt);
  expectErr(me(t2.secret), 401, "authentication required");
}

TEST_F(Tokens, LastUsedIsWrittenAtMostOnceAMinute) {
  Client c = svc().client();
  newUser(c);
  const Created t = create(c);
  EXPECT_EQ(column(t.id, "last_used_at"), std::nullopt);
  ASSERT_EQ(me(t.secret).status, 200);
  const auto first = column(t.id, "last_used_at");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(svc().sql().value("SELECT last_used_at > now() - interval '1 minute' FROM api_tokens WHERE id = $1",
                              {std::to_string(t.id)}),
            "t");
  // The second use follows within the minute, so the stored text must stay exactly the same, down
  // to the fraction of a second.
  ASSERT_EQ(me(t.secret).status, 200);
  EXPECT_EQ(column(t.id, "last_used_at"), first);

  // 50 seconds old: kept. 61 seconds old: written again.
  svc().sql().exec("UPDATE api_tokens SET last_used_at = now() - interval '50 seconds' WHERE id = $1",
                   {std::to_string(t.id)});
  // Read back after the UPDATE, since the exact value depends on the database's now(). An
  // unchanged text after the next request means that nothing was written.
  const auto fifty = column(t.id, "last_used_at");
  ASSERT_EQ(me(t.secret).status, 200);
  EXPECT_EQ(column(t.id, "last_used_at"), fifty);
  svc().sql().exec("UPDATE api_tokens SET last_used_at = now() - interval '61 seconds' WHERE id = $1",
                   {std::to_string(t.id)});
  ASSERT_EQ(me(t.secret).status, 200);
  // Had the request left the value alone, it would be at least 61 seconds old and fail this bound
  // of 5 seconds.
  EXPECT_EQ(svc().sql().value("SELECT last_used_at > now() - interval '5 seconds' FROM api_tokens WHERE id = $1",
                              {std::to_string(t.id)}),
            "t");
  // The list shows it.
  auto listed = parse(c.get("/api/tokens")).at("tokens").as_array()[0];
  EXPECT_TRUE(std::regex_match(std::string(listed.at("last_used_at").as_string()), kTime));
}

// Many requests with the same tokens at once, while their last use keeps
// going stale: none waits on another's write or fails.
TEST_F(Tokens, ConcurrentUseOfStaleTokens) {
  Client c = svc().client();
  newUser(c);
  const std::vector<Created> tokens{create(c), create(c)};
  std::atomic<bool> stop{false};
  // Two minutes is past the one-minute limit, so each round makes both tokens due for a new write
  // while requests are using them.
  std::thread ager([&] {
    while (!stop) {
      svc().sql().exec("UPDATE api_tokens SET last_used_at = now() - interval '2 minutes'");
      std::this_thread::sleep_for(2ms);
    }
  });
  // The threads just count their failures; the main thread judges the total once all have ended.
  std::atomic<int> failures{0};
  std::vector<std::thread> users;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them, as all are joined below.
    users.emplace_back([&, i] {
      Client own = svc().client();
      for (int k = 0; k < 25; ++k) {
        // With two tokens, thread 0 starts on the first and thread 1 on the second, and each then
        // alternates. The 8 threads make 200 requests in all, with several on the same row at
        // once.
        const Created& t = tokens[static_cast<std::size_t>(k + i) % tokens.size()];
        if (own.get("/api/me", bearer(t.secret)).status != 200) ++failures;
      }
    });
  }
  // The request threads are joined before stop is set, so the ageing goes on until the last
  // request is answered. The ager must then be joined before the flag it reads goes out of scope.
  for (auto& t : users) t.join();
  stop = true;
  ager.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(Tokens, CreationBodyRules) {
  Client c = svc().client();
  newUser(c);
  const std::string nameRule = "name must be 1-64 characters";
  const std::string expiryRule = "expires_in_days must be from 1 to 3650, or null for no expiry";
  const std::string p = "invalid JSON body: json: cannot unmarshal ";
  std::string e32, e33;
  for (int i = 0; i < 32; ++i) e32 += "\xC3\xA9";  // é: 64 bytes
  // The limit of 64 counts UTF-8 bytes: 32 of these letters make 64 and are taken, while 33 make
  // 66 and are refused.
  e33 = e32 + "\xC3\xA9";
  // The defaults describe a token made from "{}": the name "token" and no expiry. A case fills in
  // the last two members only where it expects something else.
  struct Case {
    std::string body;
    std::string error;  // empty: created
    std::string name = "token";
    std::optional<int> days;  // of the stored expiry
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"name":null,"expires_in_days":null})", ""},
      {R"({"name":"  deploy\t\n"})", "", "deploy"},
      {"{\"name\":\"" + std::string(64, 'n') + "\"}", "", std::string(64, 'n')},
      {"{\"name\":\"" + e32 + "\"}", "", e32},
      {R"({"expires_in_days":1})", "", "token", 1},
      {R"({"expires_in_days":3650})", "", "token", 3650},
      {R"({"expires_in_days":30,"expires_in_days":null})", ""},
      {R"({"name":""})", nameRule},
      {R"({"name":" \u00a0 "})", nameRule},
      {"{\"name\":\"" + std::string(65, 'n') + "\"}", nameRule},
      {"{\"name\":\"" + e33 + "\"}", nameRule},
      {R"({"expires_in_days":0})", expiryRule},
      {R"({"expires_in_days":-1})", expiryRule},
      {R"({"expires_in_days":3651})", expiryRule},
      {R"({"expires_in_days":1.5})", p + "number 1.5 into field expires_in_days of type int64"},
      {R"({"expires_in_days":"30"})", p + "string into field expires_in_days of type int64"},
      {R"({"name":5})", p + "number 5 into field name of type string"},
      {"hello", "invalid JSON body: invalid character 'h': syntax error"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    // Counts the whole table, which works as long as nothing else makes tokens during the loop.
    const auto before = svc().sql().value("SELECT count(*) FROM api_tokens");
    auto r = c.postJSON("/api/tokens", k.body);
    if (!k.error.empty()) {
      expectErr(r, 400, k.error);
      EXPECT_EQ(svc().sql().value("SELECT count(*) FROM api_tokens"), before);
      continue;
    }
    ASSERT_EQ(r.status, 201) << r.body;
    auto token = parse(r).at("token");
    EXPECT_EQ(token.at("name").as_string(), k.name);
    EXPECT_TRUE(std::regex_match(std::string(parse(r).at("secret").as_string()), kSecret));
    const std::string id = std::to_string(token.at("id").as_int64());
    // The stored span must be exactly that many days. Without an expected number, the expiry must
    // be null both in the answer and in the table.
    if (k.days) {
      EXPECT_EQ(svc().sql().value("SELECT expires_at - created_at = $2::integer * interval '1 day' FROM api_tokens "
                                  "WHERE id = $1",
                                  {id, std::to_string(*k.days)}),
                "t");
    } else {
      EXPECT_TRUE(token.at("expires_at").is_null());
      EXPECT_EQ(column(token.at("id").as_int64(), "expires_at"), std::nullopt);
    }
  }
}

TEST_F(Tokens, DeleteFindsOnlyTheCallersTokens) {
  Client a = svc().client(), b = svc().client();
  newUser(a);
  newUser(b);
  const Created theirs = create(b);
  // Another user's token, an id that is not there and text that is no valid id all get the same
  // answer, so the caller cannot tell whether an id exists.
  for (const std::string& id : std::vector<std::string>{std::to_string(theirs.id), "999999999", "abc", "-1", "0", "1.0"}) {
    SCOPED_TRACE(id);
    expectErr(a.del("/api/tokens/" + id), 404, "token not found");
  }
  EXPECT_EQ(me(theirs.secret).status, 200);
  // The same id works for its owner, so the 404 above came from who was asking.
  expectOK(b.del("/api/tokens/" + std::to_string(theirs.id)));
}

}  // namespace
