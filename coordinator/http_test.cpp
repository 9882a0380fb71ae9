#include "coordinator/http.h"

#include <gtest/gtest.h>

#include <string>

#include "coordinator/router.h"
#include "coordinator/testreply.h"

namespace tarvik {
namespace {

TEST(Query, PubkeyDecoding) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"pubkey=abc", "abc"},
      {"pubkey=a%2Bb%2Fc%3D", "a+b/c="},
      {"pubkey=a+b", "a b"},                   // an unescaped plus is a blank
      {"pubkey=%zz&pubkey=second", "second"},  // malformed escape: the pair is dropped
      {"pubkey=%4", ""},
      {"pubkey=first&pubkey=second", "first"},
      {"x=1&&pubkey=v&", "v"},
      {"pub%6Bey=k", "k"},  // keys are decoded too
      {"pubkey", ""},
      {"pubkey=", ""},
      {"other=1", ""},
      {"", ""},
      {"pubkey=a=b", "a=b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(queryParam(c.query, "pubkey"), c.want) << c.query;
}

// One reading of If-None-Match answers for both tags of one content: either
// named is a match, and a list spoilt anywhere names neither.
TEST(Query, NoneMatchNamesEitherTag) {
  const std::string plain = "\"r-1-2\"", zipped = "\"r-1-2-gzip\"";
  struct Case {
    std::string value;
    std::string also;
    bool want;
  };
  const Case cases[] = {
      {plain, zipped, true},
      {zipped, zipped, true},
      {"W/" + zipped, zipped, true},
      {"\"x\", " + zipped, zipped, true},
      {zipped, "", false},  // no second tag
      {"\"\"", "", false},  // an empty tag is not an absent one
      {" * ", zipped, true},
      {"\"x\"", zipped, false},
      {zipped + ", x", zipped, false},
      {plain + ", \"unterminated", zipped, false},
      {"", zipped, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(noneMatchNames(c.value, plain, c.also), c.want) << c.value << " / " << c.also;
}

TEST(Router, CanonicalPaths) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/register", "/register"},
      {"//register", "/register"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../x", "/x"},
      {"/register/", "/register/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Router, DispatchesExactPathsForEveryMethod) {
  int hits = 0;
  const route routes[] = {{"/register", [&hits](const httpRequest& r) {
                             hits++;
                             return errorReply(299, r.method);
                           }}};
  auto call = [&](std::string_view method, std::string_view path, std::string_view query) {
    httpRequest r;
    r.method = method;
    r.path = path;
    r.rawQuery = query;
    return dispatch(routes, r);
  };

  for (auto method : {"GET", "POST", "DELETE", "BREW"}) {
    httpResponse w = call(method, "/register", "");
    EXPECT_EQ(w.status, 299);
    EXPECT_EQ(bodyOf(w), std::string(method) + "\n");
  }
  EXPECT_EQ(hits, 4);

  for (auto path : {"/", "/register/", "/register/x", "/Register", "/registerx"}) {
    httpResponse w = call("GET", path, "");
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(bodyOf(w), "404 page not found\n") << path;
    EXPECT_EQ(w.contentType, "text/plain; charset=utf-8");
    EXPECT_TRUE(w.nosniff);
  }

  // The query goes into the Location as sent, and nowhere else: the body is
  // the same whatever was asked. A Location past its bound is refused.
  struct Redirect {
    const char* method;
    std::string path;
    std::string query;
    int status;
    std::string location;
  };
  // "/poll?" and this: a Location of exactly the bound.
  const std::string longQuery(kMaxLocationBytes - 6, 'q');
  const Redirect redirects[] = {
      {"POST", "//register", "pubkey=a%2B", 301, "/register?pubkey=a%2B"},
      {"GET", "/a b/../c d", "", 301, "/c%20d"},
      {"GET", "//poll", "a=\"'<b>&c", 301, "/poll?a=\"'<b>&c"},
      {"GET", "//poll", longQuery, 301, "/poll?" + longQuery},
      {"GET", "//poll", longQuery + "q", 400, ""},
      // Escaped, a short path passes the bound.
      {"GET", "//" + std::string(kMaxLocationBytes / 3 + 1, '\x01'), "", 400, ""},
  };
  for (const auto& r : redirects) {
    httpResponse w = call(r.method, r.path, r.query);
    SCOPED_TRACE(r.path.substr(0, 20) + "?" + r.query.substr(0, 20));
    EXPECT_EQ(w.status, r.status);
    EXPECT_EQ(w.location, r.location);
    if (r.status == 301) {
      EXPECT_EQ(w.contentType, "text/html; charset=utf-8");
      EXPECT_EQ(bodyOf(w), "Moved Permanently.\n");
    } else {
      EXPECT_EQ(bodyOf(w), "400 Bad Request\n");
    }
  }
  EXPECT_EQ(hits, 4);  // a redirect never reaches the handler
}

// A redirect's Location: what a path may hold as it is stays, the rest is
// escaped, a blank as %20.
TEST(EscapePath, KeepsWhatAPathMayHoldAndEscapesTheRest) {
  EXPECT_EQ(escapePath("/a b/$&+,:;=@!*'()-_.~"), "/a%20b/$&+,:;=@!*'()-_.~");
  EXPECT_EQ(escapePath("/?#%\"<>\xC3\xA9"), "/%3F%23%25%22%3C%3E%C3%A9");
}

}  // namespace
}  // namespace tarvik
