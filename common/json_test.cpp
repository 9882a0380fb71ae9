/*
 * Checks the JSON writer's output byte by byte and the reader's results as whole records, error
 * texts and, where limits are given, lists of peers left out. Most tests walk a table of input and
 * expected result. The round trip at the end feeds the writer's output back into the reader, so it
 * relies on both agreeing on null lists and replaced bytes. An Error converts to true on failure,
 * so EXPECT_FALSE on one means the body was read. Records are often filled by position, which ties
 * these tests to the order of the members.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Cases name only the fields they set; the rest are meant to be empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarvik {
namespace {

// Serves both directions. In writer tables the input is raw bytes and the result is JSON text; in
// reader tables the input is JSON text and the result is the decoded bytes. Whether the quotes are
// included depends on the table.
struct StringCase {
  std::string in;
  std::string want;
};

// Starts from an empty buffer, so the result is the quoted text alone.
std::string toJSONText(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

TEST(JSONWriter, Strings) {
  const std::vector<StringCase> cases = {
      {"", R"("")"},
      {"plain ascii 0123 ~!", R"("plain ascii 0123 ~!")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      // U+2027 and U+202A sit next to them and stay raw.
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      // Truncated sequence: each byte on its own.
      {"\xE2\x80"
       "a",
       R"("\ufffd\ufffda")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      // Overlong forms.
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xC1\xBF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // Encoded surrogate, above U+10FFFF, never-valid bytes.
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF5\xFF\xFE", R"("\ufffd\ufffd\ufffd")"},
      // Lone continuation bytes, then a valid sequence that is kept.
      {"\x80\xBF\xC3\xA9", "\"\\ufffd\\ufffd\xC3\xA9\""},
      // Boundaries that are valid.
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xC2\x80",
       "\"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xC2\x80\""},
  };
  for (const auto& c : cases) {
    // The writer grows the string and writes from its old end, so text already there must come
    // through untouched. Starting with three bytes would show a write that began at the front.
    std::string out = "pre";
    appendJSONString(out, c.in);
    // Prints the size instead of the input, which may hold control bytes or invalid UTF-8.
    EXPECT_EQ(out, "pre" + c.want) << "input bytes of size " << c.in.size() << ": " << c.want;
  }
}

// The writer copies plain runs in blocks; a byte that needs escaping must be
// found wherever it sits in a text of any length, including the short tail.
TEST(JSONWriter, SpecialByteAtEveryPosition) {
  const std::vector<StringCase> specials = {
      {"\"", R"(\")"},          {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},    {"<", R"(\u003c)"},
      {"&", R"(\u0026)"},       {"\xff", R"(\ufffd)"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA8", R"(\u2028)"},
  };
  // Lengths 0 to 40 give 861 positions, and with eight special pieces that makes 6888 inputs. The
  // range is wide enough to pass through several blocks of a scan that takes 8 or 16 bytes at a
  // time, with every tail length.
  for (size_t len = 0; len <= 40; ++len) {
    const std::string plain(len, 'a');
    EXPECT_EQ(toJSONText(plain), '"' + plain + '"') << len;
    // The bound is inclusive so that the special piece also lands after the last plain byte; with
    // length 0 it stands alone.
    for (size_t at = 0; at <= len; ++at) {
      for (const auto& sp : specials) {
        const std::string in = plain.substr(0, at) + sp.in + plain.substr(at);
        const std::string want = '"' + plain.substr(0, at) + sp.want + plain.substr(at) + '"';
        // Stops at the first mismatch, since one fault in the scan would otherwise be reported for
        // thousands of inputs.
        ASSERT_EQ(toJSONText(in), want) << "length " << len << ", at " << at;
      }
    }
  }
}

// Long texts are written in parts of 64 KiB; a sequence across a part's edge
// is still one character, and a bad byte there is still replaced once.
TEST(JSONWriter, LongTextsAcrossPartEdges) {
  // Must equal kEscapePart in the writer, which is private to that file. If only one of them
  // changes, this test still passes but its sequences no longer fall on an edge.
  const size_t part = 64 * 1024;
  // The value is how many bytes before the first edge the four-byte character starts. With 0 it
  // opens the second part, with 4 it ends exactly at the edge, and 1 to 3 cut it. With 1 it starts
  // at offset 65535; the writer decodes against the end of the whole text, so it copies all four
  // bytes and begins the next part at 65539.
  for (size_t back = 0; back <= 4; ++back) {
    const std::string a(part - back, 'a');
    // Later edges shift with the first, because each part begins where the last one stopped. With
    // back at 2 the second part starts at 65538; '<' and 65534 plain bytes fill 65535 of it, so
    // the first byte of U+2028 is the last byte of that part.
    const std::string in = a + "\xF0\x9F\x98\x80<" + a + "\xE2\x80\xA8" + a + "\xE2\x80" + a;
    const std::string want =
        '"' + a + "\xF0\x9F\x98\x80\\u003c" + a + "\\u2028" + a + "\\ufffd\\ufffd" + a + '"';
    ASSERT_EQ(toJSONText(in), want) << back;
  }
}

// No field is dropped for being empty: texts are written as "", integers as 0 and empty lists as
// null, not []. Both the field order and the lack of white space are compared, so adding or moving
// a field in a record changes these strings.
TEST(JSONWriter, EmptyRecordsWriteEveryFieldAndNullLists) {
  EXPECT_EQ(toJSON(RegisterRequest{}),
            R"({"join_key":"","name":"","public_key":"","endpoints":null,"routes":null,)"
            R"("listen_port":0,"profile":""})");
  EXPECT_EQ(toJSON(RegisterResponse{}),
            R"({"overlay_ip":"","overlay_cidr":"","hub_public_key":"","hub_endpoint":"",)"
            R"("token":""})");
  EXPECT_EQ(toJSON(Peer{}),
            R"({"name":"","public_key":"","overlay_ip":"","endpoints":null,"allowed_ips":null})");
  EXPECT_EQ(toJSON(MeshSnapshot{}),
            R"({"self":{"name":"","public_key":"","overlay_ip":"","endpoints":null,)"
            R"("allowed_ips":null},"peers":null,"hub_allowed_ips":null,"epoch":0})");
}

TEST(JSONWriter, FilledRecords) {
  // Values are given by position, in the order the members are declared. The negative port shows
  // that the writer puts out any integer without a range check.
  RegisterRequest req{
      "jk",   "n<1>", "PK+/=", {"10.0.0.1:51820", "192.168.1.2:51820"}, {"10.20.0.0/24"},
      -51820, "speed"};
  EXPECT_EQ(toJSON(req),
            R"({"join_key":"jk","name":"n\u003c1\u003e","public_key":"PK+/=",)"
            R"("endpoints":["10.0.0.1:51820","192.168.1.2:51820"],"routes":["10.20.0.0/24"],)"
            R"("listen_port":-51820,"profile":"speed"})");

  // All fields are texts, so each closing quote comes from the head of the next field and the last
  // one from the end of the record.
  RegisterResponse resp{"100.96.0.1/32", "100.96.0.0/16", "HUB=", "198.51.100.1:51820", "PK"};
  EXPECT_EQ(toJSON(resp),
            R"({"overlay_ip":"100.96.0.1/32","overlay_cidr":"100.96.0.0/16",)"
            R"("hub_public_key":"HUB=","hub_endpoint":"198.51.100.1:51820","token":"PK"})");

  MeshSnapshot snap;
  snap.Self = {"me", "A=", "100.96.0.1/32", {}, {"100.96.0.1/32"}};
  // The second peer has no endpoints, so null must also appear for an empty list inside a list of
  // records, next to a peer whose lists are filled.
  snap.Peers = {
      {"b", "B=", "100.96.0.2/32", {"203.0.113.5:51820"}, {"100.96.0.2/32", "10.1.0.0/16"}},
      {"c", "C=", "100.96.0.3/32", {}, {"100.96.0.3/32"}}};
  snap.HubAllowedIPs = {"100.96.0.0/16"};
  // The longest integer the writer can meet: 20 characters with its sign, within the 24 that
  // putInt makes room for.
  snap.Epoch = INT64_MIN;
  EXPECT_EQ(toJSON(snap),
            R"({"self":{"name":"me","public_key":"A=","overlay_ip":"100.96.0.1/32",)"
            R"("endpoints":null,"allowed_ips":["100.96.0.1/32"]},"peers":[)"
            R"({"name":"b","public_key":"B=","overlay_ip":"100.96.0.2/32",)"
            R"("endpoints":["203.0.113.5:51820"],"allowed_ips":["100.96.0.2/32","10.1.0.0/16"]},)"
            R"({"name":"c","public_key":"C=","overlay_ip":"100.96.0.3/32","endpoints":null,)"
            R"("allowed_ips":["100.96.0.3/32"]}],"hub_allowed_ips":["100.96.0.0/16"],)"
            R"("epoch":-9223372036854775808})");

  // Appending keeps what the buffer held, and a list holding one empty text
  // is still a list.
  std::string out = "x";
  // Only a list without elements becomes null. For others putTextList opens with a bracket and a
  // quote and closes with a quote and a bracket, so a single empty text comes out as [""].
  appendJSON(out, Peer{"", "", "", {""}, {"a"}});
  EXPECT_EQ(out, R"(x{"name":"","public_key":"","overlay_ip":"","endpoints":[""],)"
                 R"("allowed_ips":["a"]})");
}

// Reading RegisterRequest bodies that must succeed.
struct ReadCase {
  std::string body;
  // Compared as a whole record, so a field the case does not name is required to be empty.
  RegisterRequest want;
};

TEST(JSONReader, RegisterRequestAccepted) {
  const RegisterRequest full{"jk", "node", "PK=", {"1.2.3.4:5"}, {"10.0.0.0/8"}, 51820, "both"};
  // Key matching uses Unicode case folding, where the Kelvin sign U+212A folds to k and the long s
  // U+017F folds to s. That is why the key spelled with E2 84 AA still sets JoinKey, while a key
  // of two long s matches no field and is skipped.
  const std::vector<ReadCase> cases = {
      {R"({"join_key":"jk","name":"node","public_key":"PK=","endpoints":["1.2.3.4:5"],)"
       R"("routes":["10.0.0.0/8"],"listen_port":51820,"profile":"both"})",
       full},
      // White space of all four kinds, members in any order.
      {" \t\r\n{ \"profile\" :\t\"both\" ,\n\"listen_port\"\r: 51820 , \"routes\" : [ "
       "\"10.0.0.0/8\" ] , \"endpoints\" : [\"1.2.3.4:5\"], \"public_key\":\"PK=\", "
       "\"name\":\"node\",\"join_key\":\"jk\" } ",
       full},
      // Only the first value counts; anything after it is never read.
      {R"({"join_key":"jk"} trailing {garbage)", {.JoinKey = "jk"}},
      {"{\"join_key\":\"jk\"}\xff\x00", {.JoinKey = "jk"}},
      {R"({"join_key":"jk"}{"join_key":"other"})", {.JoinKey = "jk"}},
      {"null", {}},
      {" null garbage", {}},
      {"{}", {}},
      // Keys: case folding, escapes decoded before matching, Kelvin and long s.
      {R"({"JOIN_KEY":"a","Public_Key":"b","LiStEn_PoRt":7})",
       {.JoinKey = "a", .PublicKey = "b", .ListenPort = 7}},
      {R"({"join_\u006bey":"a","\u004eAME":"n"})", {.JoinKey = "a", .Name = "n"}},
      {"{\"join_\xE2\x84\xAA"
       "ey\":\"a\",\"li\xC5\xBFten_port\":1,\"\xC5\xBF\xC5\xBF\":2}",
       {.JoinKey = "a", .ListenPort = 1}},
      // The later occurrence wins, whether it matched exactly or folded.
      {R"({"name":"exact","NAME":"folded"})", {.Name = "folded"}},
      {R"({"NAME":"folded","name":"exact"})", {.Name = "exact"}},
      // Unknown keys are skipped with any value.
      {R"({"x":{"a":[1,-2.5e+3,true,false,null,{"b":"\u00e9\n"}],"c":{}},"y":[],"z":"s",)"
       R"("join_key":"jk","w":0})",
       {.JoinKey = "jk"}},
      {R"({"join_keyx":"no","join_ke":"no","joinkey":"no"})", {}},
      // Repeated keys: the later value replaces; null leaves texts and
      // integers alone and empties lists.
      {R"({"name":"a","name":"b","listen_port":1,"listen_port":2})",
       {.Name = "b", .ListenPort = 2}},
      {R"({"endpoints":["a","b"],"endpoints":["c"]})", {.Endpoints = {"c"}}},
      {R"({"name":"a","name":null,"listen_port":3,"listen_port":null})",
       {.Name = "a", .ListenPort = 3}},
      {R"({"endpoints":["a"],"endpoints":null,"routes":null})", {}},
      {R"({"endpoints":[],"routes":[null,"r",null]})", {.Routes = {"", "r", ""}}},
  };
  for (const auto& c : cases) {
    // Every field starts filled, so a read that did not empty the record first would leave "stale"
    // behind. This is separate from null inside a body: after "name":"a", a later "name":null
    // keeps "a", because that value came from the same body.
    RegisterRequest got{"stale", "stale", "stale", {"stale"}, {"stale"}, 99, "stale"};
    Error err = fromJSON(c.body, got);
    EXPECT_FALSE(err) << c.body << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST(JSONReader, StringDecoding) {
  const std::vector<StringCase> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\u0000")", std::string("A\xC3\xA9\xE2\x82\xAC\0", 7)},
      {R"("\u003c\u003e\u0026")", "<>&"},
      // Surrogate pairs joined; lone halves become U+FFFD.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
      // Raw bytes: valid UTF-8 and 0x7F kept, each invalid byte replaced.
      {"\"\x7f\xC3\xA9\xE2\x80\xA8\"", "\x7f\xC3\xA9\xE2\x80\xA8"},
      {"\"\xE2\x80"
       "a\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},
      {"\"\xED\xA0\x80\xFF\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    RegisterRequest got;
    // The table's input carries its own quotes, so it is spliced into the body unchanged.
    Error err = fromJSON("{\"name\":" + c.in + "}", got);
    EXPECT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(got.Name, c.want) << c.in;
    // The same decoding applies to list elements.
    err = fromJSON("{\"routes\":[" + c.in + "]}", got);
    EXPECT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(got.Routes, std::vector<std::string>{c.want}) << c.in;
  }
}

// The reader scans strings in blocks too; what stops the scan must be seen
// wherever it sits.
TEST(JSONReader, StringStopAtEveryPosition) {
  // Inputs are the JSON form without quotes. Escapes and bytes from 0x80 up need work from the
  // reader, while 0x7F must pass through as an ordinary byte.
  const std::vector<StringCase> specials = {
      {R"(\")", "\""},          {R"(\n)", "\n"},          {R"(\u00e9)", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xff", "\xEF\xBF\xBD"}, {"\x7f", "\x7f"},
  };
  for (size_t len = 0; len <= 40; ++len) {
    const std::string plain(len, 'a');
    for (size_t at = 0; at <= len; ++at) {
      for (const auto& sp : specials) {
        const std::string body =
            R"({"name":")" + plain.substr(0, at) + sp.in + plain.substr(at) + R"("})";
        // A new record for each body, so the name compared below can only come from this read.
        RegisterRequest got;
        Error err = fromJSON(body, got);
        ASSERT_FALSE(err) << err.message();
        ASSERT_EQ(got.Name, plain.substr(0, at) + sp.want + plain.substr(at))
            << "length " << len << ", at " << at;
      }
      // A raw control byte is an error wherever it sits, and so is a text
      // cut short.
      RegisterRequest got;
      // 0x1F is the highest control byte that JSON forbids unescaped in a string.
      EXPECT_TRUE(
          fromJSON(R"({"name":")" + plain.substr(0, at) + "\x1f" + plain.substr(at) + "\"}", got))
          << len << " " << at;
      // The body ends inside the string with no closing quote, so the scan reaches the end of
      // input at every length from 0 to 40 and must report it instead of accepting the text so
      // far.
      EXPECT_TRUE(fromJSON(R"({"name":")" + plain.substr(0, at), got)) << at;
    }
  }
}

TEST(JSONReader, Integers) {
  struct IntCase {
    std::string value;
    int64_t want;
  };
  // Both ends of the 64-bit range are accepted exactly; the first two entries of the failing list
  // are one step beyond them.
  const std::vector<IntCase> ok = {
      {"0", 0},
      {"-0", 0},
      {"51820", 51820},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : ok) {
    RegisterRequest got;
    Error err = fromJSON(R"({"listen_port":)" + c.value + "}", got);
    EXPECT_FALSE(err) << c.value << ": " << err.message();
    EXPECT_EQ(got.ListenPort, c.want) << c.value;
  }
  // The spelling decides, not the numeric value: 5e3 and 51820.0 are whole numbers but have an
  // exponent or a fraction, so they fail. In 01 the number ends after the 0, and the 1 is then
  // unexpected after the key:value pair.
  const std::vector<std::string> bad = {
      "9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999",
      "51820.0",
      "5e3",
      "5E+3",
      "1.",
      "-",
      "01",
      "-01",
      "+1",
      "\"51820\"",
      "true",
      "[1]",
      "{}",
      "0x10",
      ".5",
      "1e",
      "NaN",
  };
  for (const auto& v : bad) {
    RegisterRequest got;
    EXPECT_TRUE(fromJSON(R"({"listen_port":)" + v + "}", got)) << v;
  }
}

// Bodies that must fail, with a piece of the expected error text.
TEST(JSONReader, Errors) {
  struct ErrCase {
    std::string body;
    std::string want;
  };
  // Offsets count bytes from 0. In {"name" "x"} the key closes at 6, the space is at 7 and the
  // unexpected quote at 8. Errors about a value's type or range point to where the value starts,
  // as with 15 for the large listen_port, and a body that ends early reports its own length, as
  // with 7 for {"name".
  const std::vector<ErrCase> cases = {
      {"", "json: empty body"},
      {" \t\r\n", "json: empty body"},
      {"\f{}", "invalid character '\\x0c' looking for beginning of value at offset 0"},
      {"\xC2\xA0{}", "invalid character '\\xc2'"},
      {"[]", "expected an object, found an array at offset 0"},
      {"\"s\"", "expected an object, found a string"},
      {"  42", "expected an object, found a number at offset 2"},
      {"true", "found a boolean"},
      {"nul", "unexpected end of input"},
      {"nulL", "invalid character 'L' in literal at offset 3"},
      {"{", "unexpected end of input"},
      {"{\"name\"", "unexpected end of input after object key at offset 7"},
      {"{\"name\" \"x\"}", "invalid character '\"' after object key at offset 8"},
      {"{\"name\":", "unexpected end of input"},
      {"{\"name\":\"abc", "unexpected end of input in string literal"},
      {"{\"name\":\"a\"", "unexpected end of input after object key:value pair"},
      {"{\"name\":\"a\",}", "looking for beginning of object key string"},
      {"{\"name\":\"a\" \"b\":1}", "after object key:value pair at offset 12"},
      {"{name:1}", "invalid character 'n' looking for beginning of object key string"},
      {"{\"name\":\"a\nb\"}", "invalid character '\\x0a' in string literal at offset 10"},
      {"{\"name\":\"\\x\"}", "invalid character 'x' in string escape code"},
      {"{\"name\":\"\\'\"}", "in string escape code"},
      {"{\"name\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"name\":\"\\u12\"}", "in \\u hexadecimal character escape"},
      {"{\"na\\me\":1}", "in string escape code"},
      // Wrong JSON types for fields.
      {"{\"name\":1}", "cannot read a number into text field \"name\" at offset 8"},
      {"{\"name\":true}", "cannot read a boolean into text field \"name\""},
      {"{\"name\":[\"a\"]}", "cannot read an array into text field \"name\""},
      {"{\"name\":{}}", "cannot read an object into text field \"name\""},
      {"{\"listen_port\":\"1\"}", "cannot read a string into integer field \"listen_port\""},
      {"{\"listen_port\":1.5}", "fraction or exponent into integer field \"listen_port\""},
      {"{\"listen_port\":99999999999999999999}",
       "out of range for integer field \"listen_port\" at offset 15"},
      {"{\"routes\":\"10.0.0.0/8\"}", "cannot read a string into list field \"routes\""},
      {"{\"routes\":{}}", "cannot read an object into list field \"routes\""},
      {"{\"routes\":[1]}", "cannot read a number into text list field \"routes\""},
      {"{\"routes\":[[]]}", "cannot read an array into text list field \"routes\""},
      {"{\"routes\":[\"a\",]}", "looking for beginning of value"},
      {"{\"routes\":[\"a\" \"b\"]}", "after array element"},
      {"{\"routes\":[\"a\"", "unexpected end of input after array element"},
      {"{\"name\":nulx}", "in literal"},
      {"{\"name\":x}", "invalid character 'x' looking for beginning of value"},
      // Unknown members are validated as JSON too.
      {"{\"x\":[1,2,}", "looking for beginning of value"},
      {"{\"x\":{\"a\" 1}}", "after object key"},
      {"{\"x\":{1:2}}", "looking for beginning of object key string"},
      {"{\"x\":tru}", "in literal"},
      {"{\"x\":-}", "in numeric literal"},
      {"{\"x\":1.}", "after decimal point"},
      {"{\"x\":1e+}", "in exponent"},
      {"{\"x\":01}", "invalid character '1' after object key:value pair"},
      {"{\"x\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"x\":[}", "looking for beginning of value"},
      {"{\"x\":[1]]}", "after object key:value pair"},
      {"{\"x\":{\"a\":1,}}", "looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    RegisterRequest got;
    Error err = fromJSON(c.body, got);
    ASSERT_TRUE(err) << c.body;
    // A search, not a comparison, so a case can give only the part of the message it is about.
    EXPECT_NE(err.message().find(c.want), std::string::npos)
        << "body " << c.body << "\n  got  " << err.message() << "\n  want " << c.want;
    // Searching backwards from position 0 can only match at the start, so this checks the prefix.
    EXPECT_EQ(err.message().rfind("json: ", 0), 0u) << err.message();
  }
}

// A failed read does not put the record back. The body is read in order: join_key is stored,
// listen_port fails, and name is never reached. Callers must check the error before using the
// record.
TEST(JSONReader, FieldsReadBeforeAnErrorStay) {
  RegisterRequest got;
  EXPECT_TRUE(fromJSON(R"({"join_key":"jk","listen_port":"x","name":"n"})", got));
  EXPECT_EQ(got.JoinKey, "jk");
  EXPECT_EQ(got.Name, "");
}

TEST(JSONReader, ErrorTextsCarryNoRawInput) {
  // Places control bytes and bytes from 0x80 up where different errors arise: the start of a
  // value, a string, an escape, an array and a literal. Messages must show such a byte in a form
  // like '\x0c', so that printing one to a terminal or log cannot carry control sequences from the
  // body.
  const std::vector<std::string> bodies = {
      "\x1b[31m",
      "\xff\xfe",
      "{\"name\":\"\x1b\"}",
      "{\"\xC3\xA9\":\x80}",
      "{\"x\":\xE2\x80\xA8}",
      "{\"name\":\"\\\x07\"}",
      "{\"x\":[1,\x7f]}",
      "{\"x\":t\x01ue}",
  };
  for (const auto& b : bodies) {
    RegisterRequest got;
    Error err = fromJSON(b, got);
    ASSERT_TRUE(err);
    // Unsigned, so a byte from 0x80 up is reported as 128 to 255 and not as a negative number.
    for (unsigned char c : err.message())
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << err.message();
  }
}

TEST(JSONReader, HostileNestingFailsWithoutRecursion) {
  const size_t million = 1000000;
  // A reader that called itself once per level would run out of stack on these. None of the bodies
  // is ever closed, so failing is the only right result, and the test passes only if the process
  // survives to return it.
  std::vector<std::string> bodies = {
      std::string(million, '['),
      "{\"x\":" + std::string(million, '['),
      "{\"x\":" + std::string(million, '{'),
  };
  std::string objs;
  for (size_t i = 0; i < million; ++i)
    objs += "{\"a\":";
  bodies.push_back(objs);
  // Starts inside a field the reader knows and continues in an unknown member of a peer, so the
  // switch from reading records to skipping values is covered too. Each repetition opens two
  // levels, an object and an array.
  std::string peers = "{\"peers\":[";
  for (size_t i = 0; i < million; ++i)
    peers += "{\"x\":[";
  bodies.push_back(peers);
  for (const auto& b : bodies) {
    MeshSnapshot got;
    // Prints only the first 20 bytes, since the bodies run to megabytes.
    EXPECT_TRUE(fromJSON(b, got)) << b.substr(0, 20);
  }

  // Deep but within bounds, and then just past them.
  auto nested = [](size_t depth) {
    // The name after the nested value shows that the reader finds its place again once the unknown
    // member is skipped.
    return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"name\":\"n\"}";
  };
  Peer peer;
  Error err = fromJSON(nested(10000), peer);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(peer.Name, "n");
  // The outer object is not counted, as 10000 arrays inside it still pass. The arrays begin at
  // offset 5, after {"x":, so the 10001st opening bracket is at offset 10005, which the message
  // must name.
  err = fromJSON(nested(10001), peer);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("nesting deeper than 10000 at offset 10005"), std::string::npos)
      << err.message();
}

TEST(JSONReader, MeshSnapshotNesting) {
  MeshSnapshot got;
  // Keys fold at both levels, and the "peers" inside the unknown "extra" must not touch the real
  // list.
  Error err = fromJSON(R"({"Self":{"name":"me","Allowed_IPs":["100.96.0.1/32"]},"peers":[null,)"
                       R"({"name":"b","endpoints":null,"allowed_ips":["x",null]},{}],)"
                       R"("hub_allowed_ips":["100.96.0.0/16"],"epoch":12,"extra":{"peers":[1]}})",
                       got);
  ASSERT_FALSE(err) << err.message();
  MeshSnapshot want;
  want.Self = {.Name = "me", .AllowedIPs = {"100.96.0.1/32"}};
  // A null element still takes a place: in the list of peers it gives an empty Peer, just as {}
  // does, and in a text list an empty text.
  want.Peers = {Peer{}, Peer{.Name = "b", .AllowedIPs = {"x", ""}}, Peer{}};
  want.HubAllowedIPs = {"100.96.0.0/16"};
  want.Epoch = 12;
  EXPECT_EQ(got, want);

  // A repeated self is read over the earlier one; a null self changes
  // nothing; a repeated peers list replaces the earlier list.
  err = fromJSON(R"({"self":{"name":"a","public_key":"k"},"self":{"name":"b"},"self":null,)"
                 R"("peers":[{"name":"p"},{"name":"q"}],"peers":[{"public_key":"r"}]})",
                 got);
  ASSERT_FALSE(err) << err.message();
  // The public key comes from the first "self" and the name from the second. AllowedIPs is empty
  // although the read before this one filled it, because every read starts from an emptied record.
  EXPECT_EQ(got.Self, (Peer{.Name = "b", .PublicKey = "k"}));
  // The replaced list had a name in its first entry; none may show up here, so elements of the new
  // list must start empty.
  EXPECT_EQ(got.Peers, std::vector<Peer>{Peer{.PublicKey = "r"}});

  err = fromJSON(R"({"peers":null,"self":null})", got);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, MeshSnapshot{});

  // An error inside a nested record names only the inner field, as with "name" for a peer, without
  // the path to it. A list of records is called an object list field, which tells a wrong element
  // from a wrong value for the whole field.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"self":[]})", "cannot read an array into object field \"self\""},
      {R"({"self":"x"})", "cannot read a string into object field \"self\""},
      {R"({"peers":{}})", "cannot read an object into list field \"peers\""},
      {R"({"peers":["x"]})", "cannot read a string into object list field \"peers\""},
      {R"({"peers":[{"name":1}]})", "cannot read a number into text field \"name\""},
      {R"({"epoch":"1"})", "cannot read a string into integer field \"epoch\""},
      {R"({"self":{"name":"a"})", "unexpected end of input"},
  };
  for (const auto& [body, want] : bad) {
    Error e = fromJSON(body, got);
    ASSERT_TRUE(e) << body;
    EXPECT_NE(e.message().find(want), std::string::npos) << body << ": " << e.message();
  }
}

TEST(JSONReader, RegisterResponseAndPeerAtTopLevel) {
  RegisterResponse resp;
  Error err = fromJSON(
      R"({"overlay_ip":"100.96.0.9/32","overlay_cidr":"100.96.0.0/16","hub_public_key":"",)"
      R"("hub_endpoint":"","token":"PK"})"
      "\n",
      resp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp, (RegisterResponse{"100.96.0.9/32", "100.96.0.0/16", "", "", "PK"}));
  EXPECT_TRUE(fromJSON(R"({"token":["PK"]})", resp));

  Peer peer;
  err = fromJSON(R"({"NAME":"x","endpoints":["e"]})", peer);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(peer, (Peer{.Name = "x", .Endpoints = {"e"}}));
}

// Each bound fails the read at the element or text that passes it, decoded
// or not, and a body within every bound reads as without limits.
TEST(JSONReader, LimitsFailAtTheFirstElementOrTextPastThem) {
  // The count of texts covers values but not the known keys. In the case with four lists and
  // texts, n, k, a, b and c make five, d is the sixth, and offset 83 is the byte just after it.
  const readLimits limits{.listItems = 2, .texts = 5, .textBytes = 16};  // keys are texts too
  struct Case {
    const char* body;
    const char* err;  // empty: read whole
  } cases[] = {
      {R"({"peers":[{},null],"hub_allowed_ips":["a","b"]})", ""},
      {R"({"peers":[{},{},{}]})", "json: list longer than 2 elements at offset 16"},
      {R"({"peers":[null,null,null]})", "json: list longer than 2 elements at offset 20"},
      {R"({"hub_allowed_ips":["a",null,"c"]})", "json: list longer than 2 elements at offset 29"},
      {R"({"peers":[{"name":"n","public_key":"k","endpoints":["a","b"],"allowed_ips":["c","d"]}]})",
       "json: more than 5 texts at offset 83"},
      {R"({"peers":[{"name":"abcdefghijklmnopq"}]})",
       "json: text longer than 16 bytes at offset 18"},
      {R"({"peers":[{"name":"abcdefghijklmno\u00e9"}]})",
       "json: text longer than 16 bytes at offset 18"},
      {"{\"peers\":[{\"name\":\"\xff\xff\xff\xff\xff\xff\"}]}",
       "json: text longer than 16 bytes at offset 18"},
      {R"({"a key of seventeen":1})", "json: text longer than 16 bytes at offset 1"},
  };
  for (const Case& c : cases) {
    MeshSnapshot got;
    Error err = fromJSON(c.body, got, limits);
    // Compares the whole message, offset included, since where the read stops is part of what is
    // tested.
    EXPECT_EQ(err ? err.message() : "", c.err) << c.body;
    if (!*c.err) {
      MeshSnapshot plain;
      ASSERT_FALSE(fromJSON(c.body, plain));
      EXPECT_EQ(got, plain);
    }
  }
}

// Given a place for them, peers that pass a bound inside their own entry are
// left out with the first bound each passed, keeping what was within bounds,
// and the rest is read as without limits; a body that fails without that
// place still fails with it where the bound is not inside one peer.
TEST(JSONReader, PeersPastABoundAreLeftOut) {
  // The elementTexts bound applies to one peer's entry, and texts to the whole body.
  const readLimits limits{.listItems = 4, .texts = 10, .textBytes = 15, .elementTexts = 4};
  const std::string ok = R"({"name":"ok","public_key":"K1","allowed_ips":["a"]})";
  struct Case {
    // In the case with five endpoints, n, a, b and c use up the four texts allowed for one entry,
    // so d passes that bound before e could pass the list bound, and only the first reason is
    // kept. In the case failing at 193, three good peers hold nine texts, "a" is the tenth and "b"
    // the eleventh; that total belongs to no single peer, so the whole read fails.
    std::string body;
    std::vector<std::string> kept;     // names of the peers read
    std::vector<std::string> leftOut;  // name: reason, of those left out
    const char* err = "";              // empty: read
  } cases[] = {
      {R"({"peers":[)" + ok + R"(,{"name":"abcdefghijklmnop","overlay_ip":"o"},)" + ok + "]}",
       {"ok", "ok"},
       {": text longer than 15 bytes"}},
      {R"({"peers":[{"name":"n","endpoints":["a","b","c","d","e"],"overlay_ip":"o"}]})",
       {},
       {"n: more than 4 texts in one entry"}},
      {R"({"peers":[{"name":"n","x":"long unknown text","y":{"abcdefghijklmnop":1}}]})",
       {},
       {"n: text longer than 15 bytes"}},
      {R"({"peers":[{"name":"n","public_key":"abcdefghijklmnop\u00e9\"\\"}, {"name":"m"}]})",
       {"m"},
       {"n: text longer than 15 bytes"}},
      // Past one bound the rest of the body is still checked.
      {"{\"peers\":[{\"name\":\"abcdefghijklmnop\x01\"}]}",
       {},
       {},
       "json: invalid character '\\x01' in string literal at offset 35"},
      {R"({"peers":[{"name":"abcdefghijklmnop","endpoints":[1]}]})",
       {},
       {},
       "json: cannot read a number into text list field \"endpoints\" at offset 50"},
      // The list of peers and the texts in all are not one peer's to pass.
      {R"({"peers":[{},{},{},{},{}]})", {}, {}, "json: list longer than 4 elements at offset 22"},
      {R"({"peers":[)" + ok + "," + ok + "," + ok + R"(],"hub_allowed_ips":["a","b","c"]})",
       {},
       {},
       "json: more than 10 texts at offset 193"},
      {R"({"hub_allowed_ips":["abcdefghijklmnop"]})",
       {},
       {},
       "json: text longer than 15 bytes at offset 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    MeshSnapshot got;
    // Holds an entry beforehand to show that the reader clears the list; otherwise ": from before"
    // would appear in the comparison.
    std::vector<leftOutPeer> leftOut = {{Peer{}, "from before"}};
    Error err = fromJSON(c.body, got, limits, &leftOut);
    EXPECT_EQ(err ? err.message() : "", c.err);
    // After a failed read neither the peers nor the list of those left out is compared.
    if (*c.err) continue;
    std::vector<std::string> kept, out;
    for (const Peer& p : got.Peers)
      kept.push_back(p.Name);
    // A peer whose name was itself too long has an empty name here, which is why one expected
    // entry starts with the colon.
    for (const leftOutPeer& l : leftOut)
      out.push_back(l.peer.Name + ": " + l.reason);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(out, c.leftOut);
    // Without the place, the first bound fails the read.
    if (!c.leftOut.empty()) {
      EXPECT_TRUE(fromJSON(c.body, got, limits));
    }
  }
  // What was within bounds stays, to name the peer by.
  MeshSnapshot got;
  std::vector<leftOutPeer> leftOut;
  ASSERT_FALSE(
      fromJSON(R"({"peers":[{"name":"abcdefghijklmnop","public_key":"K","overlay_ip":"o"}]})", got,
               limits, &leftOut));
  ASSERT_EQ(leftOut.size(), 1u);
  // The 16-byte name passes the bound of 15 and is dropped, but the fields after it are still
  // read: the key and the overlay address are both kept.
  EXPECT_EQ(leftOut[0].peer, (Peer{"", "K", "o", {}, {}}));
}

TEST(JSON, RoundTrip) {
  // All of these are valid UTF-8, which the equality checks below need, since invalid bytes come
  // back changed. The last one joins the highest code point, U+10FFFF, with U+E000, the first
  // after the surrogates.
  const std::string tricky[] = {
      "",
      "plain",
      "<script>&amp;</script>",
      "quote\" backslash\\ slash/",
      std::string("\x00\x01\x1f\x7f\b\t\n\f\r", 9),
      "\xE2\x80\xA8\xE2\x80\xA9",
      "h\xC3\xA9llo \xF0\x9F\x98\x80 \xE4\xB8\xAD",
      "\xF4\x8F\xBF\xBF\xEE\x80\x80",
  };
  for (const auto& t : tricky) {
    // With the empty text, Routes holds one empty element and must come back as such a list, not
    // as an empty one.
    RegisterRequest req{t, t + "n", "PK=" + t, {t, "1.2.3.4:5"}, {t}, INT64_MIN, t};
    RegisterRequest reqGot;
    Error err = fromJSON(toJSON(req), reqGot);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(reqGot, req);

    RegisterResponse resp{t, "100.96.0.0/16", t, t + ":1", t};
    RegisterResponse respGot;
    err = fromJSON(toJSON(resp), respGot);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(respGot, resp);

    MeshSnapshot snap;
    // The empty Endpoints list is written as null and read back as empty, so the two forms must
    // keep meaning the same for the records to compare equal.
    snap.Self = {t, "A=", "100.96.0.1/32", {}, {"100.96.0.1/32", t}};
    snap.Peers = {{t, t, t, {t, ""}, {t}}, {"b", "B=", "100.96.0.2/32", {}, {"100.96.0.2/32"}}};
    snap.HubAllowedIPs = {t};
    snap.Epoch = INT64_MAX;
    // The coordinator's reply ends with a line feed; the reader stops before it.
    MeshSnapshot snapGot;
    err = fromJSON(toJSON(snap) + "\n", snapGot);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(snapGot, snap);

    Peer peerGot;
    err = fromJSON(toJSON(snap.Peers[0]), peerGot);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(peerGot, snap.Peers[0]);
  }

  // Invalid UTF-8 does not survive as is: each bad byte comes back as U+FFFD.
  RegisterRequest req{.Name = "a\xFF\xE2\x80"};
  RegisterRequest got;
  ASSERT_FALSE(fromJSON(toJSON(req), got));
  EXPECT_EQ(got.Name, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarvik
