/*
 * Pins down how a set of JSON readers scan raw text, including the answers a real parser would not
 * give. The string, integer and array readers find the quoted key and return text; array text is
 * then split and unquoted, and the integer-array reader ends in std::stoi. Expected errors are
 * compared by their message, so rewording one breaks these tests. The last test gives damaged
 * lines to the same readers and checks only which exception types come out.
 */
#include "pool/json_fields.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_text.h"

namespace kovra {
namespace {

using testing::error_of;

using Strings = std::vector<std::string>;

// One input line and the key to read from it. The third field is the expected text or the expected
// exception message, and the loop using the table decides which.
struct FieldCase {
  const char* line;
  const char* key;
  const char* value;  // or the error text
};

TEST(JsonFields, StringField) {
  // The reader takes the first quoted match of the key, goes on to the next colon and returns the
  // next quoted text with its escapes left in. In the second row the match is inside the array,
  // the next colon is the one after "x", and so the answer is y.
  const FieldCase cases[] = {
      {R"({"id":1,"method":"mining.notify"})", "method", "mining.notify"},
      // The first occurrence wins, also inside another member's value.
      {R"({"params":["id"],"x":"y","id":"real"})", "id", "y"},
      {R"({"note":"method","method":"m","x":"y"})", "method", "m"},
      {R"({"a":"x\"y","b":1})", "a", "x\\\"y"},
      // Number value: the first quoted text after the colon is taken, a later key.
      {R"({"id":5,"method":"m"})", "id", "method"},
      {R"({"a":"tail\\"})", "a", "(unterminated)"},  // escaped backslash makes the quote escaped
      {R"({"a" : "spaced"})", "a", "spaced"},
      {R"({"a":""})", "a", ""},
      {"{\"a\":\"\xc3\xa9\xff\"}", "a", "\xc3\xa9\xff"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.line);
    if (std::string(c.value) == "(unterminated)") {
      EXPECT_EQ(error_of([&] { json_string_field(c.line, c.key); }),
                std::string("unterminated JSON string field: ") + c.key);
    } else {
      EXPECT_EQ(json_string_field(c.line, c.key), c.value);
    }
  }
  // Malformed means the key is there but no colon or no opening quote follows it; unterminated
  // means the opening quote has no closing one. In the last row the two quotes match the empty
  // key, and the message ends with an empty name.
  const FieldCase errors[] = {
      {R"({"b":"x"})", "a", "missing JSON field: a"},
      {R"({"seed")", "seed", "malformed JSON string field: seed"},
      {R"({"seed" 5})", "seed", "malformed JSON string field: seed"},
      {R"({"seed":5})", "seed", "malformed JSON string field: seed"},
      {R"({"seed":")", "seed", "unterminated JSON string field: seed"},
      {R"({"seed":"abc)", "seed", "unterminated JSON string field: seed"},
      {R"({"seed":"abc\")", "seed", "unterminated JSON string field: seed"},
      {"", "seed", "missing JSON field: seed"},
      {"\"\"", "", "malformed JSON string field: "},
  };
  for (const FieldCase& c : errors) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(error_of([&] { json_string_field(c.line, c.key); }), c.value);
  }
}

TEST(JsonFields, IntegerField) {
  // The digits come back as text, so a 30-digit number cannot overflow and 0007 keeps its zeros.
  // Reading stops at the first other character: 12.75 gives 12 and 1e9 gives 1. A minus sign is no
  // digit, so -1 is malformed.
  const FieldCase cases[] = {
      {R"({"id":42,"x":1})", "id", "42"},
      {"{\"id\": \t\n\v\f\r7}", "id", "7"},
      {R"({"id":0007})", "id", "0007"},
      {R"({"d":12.75})", "d", "12"},
      {R"({"d":1e9})", "d", "1"},
      {R"({"n":123456789012345678901234567890})", "n", "123456789012345678901234567890"},
      {R"({"id":-1})", "id", "malformed JSON integer field: id"},
      {R"({"id":"7"})", "id", "malformed JSON integer field: id"},
      {R"({"id":null})", "id", "malformed JSON integer field: id"},
      {R"({"id":[1]})", "id", "malformed JSON integer field: id"},
      {R"({"id":   )", "id", "malformed JSON integer field: id"},
      {R"({"id")", "id", "malformed JSON integer field: id"},
      {R"({"idx":1})", "id", "missing JSON field: id"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The reader runs once to see whether it throws and again for its answer or its message;
    // error_of gives "(no error)" when nothing was thrown.
    EXPECT_EQ(error_of([&] { return json_integer_field(c.line, c.key); }) == "(no error)"
                  ? json_integer_field(c.line, c.key)
                  : error_of([&] { json_integer_field(c.line, c.key); }),
              c.value);
  }
}

TEST(JsonFields, ArrayField) {
  // Brackets count only outside strings, and the array ends where the count is back at zero: 1, 2,
  // 3, 2, 1, 0 in the first row. Unlike in the string reader, backslashes are paired here, so "\\"
  // is a closed string and the spare bracket after its array is left out.
  const FieldCase cases[] = {
      {R"({"params":["a]b",[1,[2]],3],"id":1})", "params", R"(["a]b",[1,[2]],3])"},
      {R"({"params":["a\"]",1]})", "params", R"(["a\"]",1])"},
      {R"({"params" ["x"]})", "params", R"(["x"])"},  // no colon needed
      {R"({"params":{"a":[1]}})", "params", "[1]"},   // first bracket after the key
      {R"({"params":[{"a":"}"}]})", "params", R"([{"a":"}"}])"},
      {R"({"params":[1,2)", "params", "unterminated JSON array field: params"},
      {R"({"params":["]"})", "params", "unterminated JSON array field: params"},
      {R"({"params":["\\"]]})", "params", R"(["\\"])"},
      {R"({"params":5})", "params", "malformed JSON array field: params"},
      {R"({"params")", "params", "malformed JSON array field: params"},
      {R"({"param":[1]})", "params", "missing JSON array field: params"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::string got;
    try {
      got = json_array_field(c.line, c.key);
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.value);
  }
}

TEST(JsonFields, SplitArray) {
  struct Case {
    const char* text;
    Strings elements;
  };
  // Only commas outside strings and nested values split, and elements keep their spaces and
  // quotes. An empty rest after the last comma is no element: [1,2,] has two, and [,] has a single
  // empty one.
  const Case cases[] = {
      {"[]", {}},
      {"[ ]", {" "}},
      {R"(["a,b", [1,2], {"x":1,"y":[3]}, 4])", {R"("a,b")", " [1,2]", R"( {"x":1,"y":[3]})", " 4"}},
      {"[1,2,]", {"1", "2"}},
      {"[,1]", {"", "1"}},
      {"[,]", {""}},
      {R"(["a\",b",c])", {R"("a\",b")", "c"}},
      {R"(["}",{"]":1}])", {R"("}")", R"({"]":1})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_json_array(c.text), c.elements);
  }
  for (const char* bad : {"", "[", "]", "x[]", "[]x", "{}", " []"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of([&] { split_json_array(bad); }), "expected JSON array");
  }
}

TEST(JsonFields, UnquoteScalar) {
  // Outer whitespace goes first, then the quotes if both are there. Inside them a backslash is
  // dropped and the next character copied as it is, so \n becomes the letter n. Text without both
  // quotes keeps its backslashes.
  const std::pair<const char*, const char*> cases[] = {
      {R"("")", ""},
      {" \t\r\n", ""},
      {R"(  "job 1"  )", "job 1"},
      {R"("a\"b")", R"(a"b)"},
      {R"("a\nb")", "anb"},
      {R"("\u0041")", "u0041"},
      {R"("ab\")", R"(ab")"},  // the backslash before the closing quote copies that quote
      {R"(")", R"(")"},
      {" true ", "true"},
      {R"("unbalanced)", R"("unbalanced)"},
      {R"(\\)", R"(\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(unquote_json_scalar(c.first), c.second);
  }
}

TEST(JsonFields, IntArrayField) {
  EXPECT_EQ(json_int_array_field(R"({"rows":[0, 32]})", "rows"), (std::vector<int32_t>{0, 32}));
  EXPECT_EQ(json_int_array_field(R"({"rows":["12abc", " -7", "+3"]})", "rows"),
            (std::vector<int32_t>{12, -7, 3}));
  EXPECT_EQ(json_int_array_field(R"({"rows":[2147483647,-2147483648]})", "rows"),
            (std::vector<int32_t>{2147483647, INT32_MIN}));
  EXPECT_TRUE(json_int_array_field(R"({"rows":[]})", "rows").empty());
  struct Bad {
    const char* line;
    const char* what;
    bool range;
  };
  // An empty element is an error, not a zero: [1,,2] splits into 1, an empty text and 2, and
  // std::stoi refuses the second. 2147483648 is one past the int32_t maximum, hence the range
  // error.
  const Bad bad[] = {
      {R"({"rows":[1,,2]})", "stoi", false},       {R"({"rows":[word]})", "stoi", false},
      {R"({"rows":[""]})", "stoi", false},         {R"({"rows":[ ]})", "stoi", false},
      {R"({"rows":[2147483648]})", "stoi", true},  {R"({"rows":[-2147483649]})", "stoi", true},
      {R"({"rows":[99999999999999999999999999]})", "stoi", true},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.line);
    if (b.range) {
      EXPECT_THROW(json_int_array_field(b.line, "rows"), std::out_of_range);
    } else {
      EXPECT_THROW(json_int_array_field(b.line, "rows"), std::invalid_argument);
    }
    EXPECT_EQ(error_of([&] { json_int_array_field(b.line, "rows"); }), b.what);
  }
  EXPECT_EQ(error_of([] { json_int_array_field(R"({"rows":[1)", "rows"); }),
            "unterminated JSON array field: rows");
}

// Truncations and mutations of real pool lines: every reader either answers or throws one of
// its own errors; nothing reads past the line (run under ASan in development).
TEST(JsonFields, HostileLinesFailCleanly) {
  const Strings seeds = {
      R"({"id":null,"method":"mining.notify","params":["job1","00","aabb","01","02","1d00ffff","true"]})",
      R"({"id":3,"result":true,"error":null})",
      R"({"id":4,"result":null,"error":[23,"Low difficulty share",null]})",
      R"({"id":null,"method":"vorex.set_mining_params","params":[{"m":8192,"rows":[0,32],"cols":["1","2"]}]})",
      R"({"method":"vorex.challenge","params":{"challenge_id":"c\"1","seed":"00ff","difficulty":12}})",
  };
  const Strings keys = {"id", "method", "params", "result", "error", "rows", "cols", "seed", "m", ""};
  std::mt19937 rng(1234);
  const std::string alphabet = "{}[]\",:\\ 0123456789-.eEabtrue\x7f\x80\xff";
  // The catch clauses are the check: another exception type escapes and fails the test. The
  // integer-array reader may also throw std::logic_error, the base of both std::stoi errors.
  auto exercise = [&](const std::string& line) {
    for (const std::string& key : keys) {
      try { json_string_field(line, key); } catch (const std::runtime_error&) {}
      try { json_integer_field(line, key); } catch (const std::runtime_error&) {}
      try {
        const std::string arr = json_array_field(line, key);
        for (const std::string& e : split_json_array(arr)) unquote_json_scalar(e);
      } catch (const std::runtime_error&) {}
      try { json_int_array_field(line, key); } catch (const std::logic_error&) {} catch (const std::runtime_error&) {}
    }
  };
  for (const std::string& seed : seeds) {
    for (size_t cut = 0; cut <= seed.size(); ++cut) exercise(seed.substr(0, cut));
    for (int round = 0; round < 400; ++round) {
      std::string line = seed;
      const int edits = 1 + int(rng() % 4);
      // An erase can empty the line, and the modulo by its size would then divide by zero.
      for (int e = 0; e < edits && !line.empty(); ++e) {
        const size_t at = rng() % line.size();
        switch (rng() % 3) {
          case 0: line[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: line.erase(at, 1); break;
          default: line.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        }
      }
      exercise(line);
    }
  }
  // Huge numbers and long runs stay linear and bounded.
  exercise("{\"id\":" + std::string(100000, '9') + "}");
  exercise("{\"params\":" + std::string(50000, '[') + "}");
  exercise("{\"params\":[\"" + std::string(50000, '\\') + "\"]}");
  // The explicit length keeps the zero bytes; from the pointer alone the string would end at the
  // first one.
  exercise(std::string("{\"a\":\"x\0y\",\"rows\":[\"1\0\"]}", 26));
}

}  // namespace
}  // namespace kovra
