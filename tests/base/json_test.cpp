#include "base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace strandel::json {
namespace {

struct WriteCase {
  const char* name;
  std::string input;  // JSON text parsed, then written
  std::string compact;
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class CanonicalWriterTest : public ::testing::TestWithParam<WriteCase> {};

// v written through TextWriter's pieces; members named "tree" go in whole.
void WritePieces(TextWriter& w, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      w.BeginObject();
      for (const auto& kv : v.get_object()) {
        w.Key(kv.key());
        if (kv.key() == "tree")
          w.Tree(kv.value());
        else
          WritePieces(w, kv.value());
      }
      w.EndObject();
      break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WritePieces(w, e);
      w.EndArray();
      break;
    case boost::json::kind::string:
      w.String(v.get_string());
      break;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.Raw(Write(v));
      break;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      break;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      break;
    case boost::json::kind::null:
      w.Null();
      break;
  }
}

TEST_P(CanonicalWriterTest, WritesExactBytes) {
  const auto& c = GetParam();
  auto v = Parse(c.input);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(Write(*v), c.compact);
  std::string pieces;
  TextWriter w(pieces);
  WritePieces(w, *v);
  EXPECT_EQ(pieces, c.compact) << "written piece by piece";
}

INSTANTIATE_TEST_SUITE_P(
    Golden, CanonicalWriterTest,
    ::testing::Values(
        WriteCase{"html", R"(["<a href=\"x\">&</a>"])",
                  R"(["\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"])"},
        WriteCase{"separators", "[\"a\u2028b\u2029c\"]", R"(["a\u2028b\u2029c"])"},
        WriteCase{"controls", R"(["\u0001\n\t\r\b\f\u001f\u007f"])",
                  "[\"\\u0001\\n\\t\\r\\b\\f\\u001f\x7f\"]"},
        WriteCase{"escapes", R"(["q\"b\\s/"])", R"(["q\"b\\s/"])"},
        WriteCase{"unicode", "[\"h\xc3\xa9llo \xf0\x9f\x98\x80\"]", "[\"h\xc3\xa9llo \xf0\x9f\x98\x80\"]"},
        WriteCase{"integers", "[1,-2,123456789012,18446744073709551615]",
                  "[1,-2,123456789012,18446744073709551615]"},
        WriteCase{"floats", "[1.0,1.5,1e-7,1e21,0.000001,1e20,-0.5,123456789012.0]",
                  "[1,1.5,1e-7,1e+21,0.000001,100000000000000000000,-0.5,123456789012]"},
        WriteCase{"order", R"({"b":1,"a":{"z":true,"y":null}})", R"({"b":1,"a":{"z":true,"y":null}})"},
        WriteCase{"empty", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
        WriteCase{"nested", R"([[],{},[[1,{}],{"a":[]}],{"x":[{},[]],"y":{"z":{}}},"s"])",
                  R"([[],{},[[1,{}],{"a":[]}],{"x":[{},[]],"y":{"z":{}}},"s"])"},
        WriteCase{"trees", R"({"tree":{"a":[1,"<"]},"b":[{"tree":[]},{"c":1,"tree":null}],"t":{"tree":2.5}})",
                  R"({"tree":{"a":[1,"\u003c"]},"b":[{"tree":[]},{"c":1,"tree":null}],"t":{"tree":2.5}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CanonicalWriter, InvalidUtf8BecomesReplacementEscape) {
  Value v = boost::json::string(
      "a\xff"
      "b\xc3"
      "\xed\xa0\x80");
  EXPECT_EQ(Write(v), R"("a\ufffdb\ufffd\ufffd\ufffd\ufffd")");
}

TEST(CanonicalWriter, SortKeysSortsEveryLevelByBytes) {
  auto v = Parse(R"({"b":[{"y":1,"x":2}],"B":0,"a":{"d":1,"c":2}})");
  ASSERT_TRUE(v.ok());
  SortKeys(*v);
  EXPECT_EQ(Write(*v), R"({"B":0,"a":{"c":2,"d":1},"b":[{"x":2,"y":1}]})");
}

TEST(CanonicalWriter, IndentedUsesTwoBlanksAndKeepsEmptyContainersInline) {
  auto v = Parse(R"({"a":1,"b":[true,"x"],"c":{},"d":[],"e":{"f":null}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(WriteIndented(*v),
            "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": [],\n"
            "  \"e\": {\n    \"f\": null\n  }\n}");
}

TEST(CanonicalWriter, ShortestRoundTripNumbers) {
  struct {
    double d;
    const char* text;
  } cases[] = {{1, "1"},
               {1.5, "1.5"},
               {1e-7, "1e-7"},
               {1e21, "1e+21"},
               {123456789012.0, "123456789012"},
               {0.1, "0.1"},
               {1.0 / 3, "0.3333333333333333"},
               {-1e-7, "-1e-7"},
               {1.5e-10, "1.5e-10"},
               {1e100, "1e+100"},
               {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.d), c.text) << c.d;
}

// From 2^53 on, integral doubles are written with the shortest digits that
// read back to the same value and zeros after them, never with every binary
// digit; the plain/exponent boundaries stay at 1e-6 and 1e21.
TEST(CanonicalWriter, LargeAndSmallNumbersUseShortestDigits) {
  struct {
    double d;
    const char* text;
  } cases[] = {
      {18446744073709551616.0, "18446744073709552000"},  // 2^64
      {-18446744073709551616.0, "-18446744073709552000"},
      {9007199254740992.0, "9007199254740992"},  // 2^53: 16 digits are the shortest
      {9007199254740994.0, "9007199254740994"},
      {36028797018963968.0, "36028797018963970"},  // 2^55
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999868928.0, "999999999999999900000"},  // largest double below 1e21
      {1e21, "1e+21"},
      {18446744073709551616.0 * 18446744073709551616.0, "3.402823669209385e+38"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {-0.5, "-0.5"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {0.00000099, "9.9e-7"},
      {5e-324, "5e-324"},
      {1.0e15 + 0.5, "1000000000000000.5"},
      {-0.0, "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.d), c.text) << c.text;

  // Every free-form number takes the same road: parsed, made a double,
  // written.
  auto v = Parse("[18446744073709551616, 18446744073709551615, 9007199254740993, 1e300]");
  ASSERT_TRUE(v.ok());
  NumbersToDoubles(*v);
  EXPECT_EQ(Write(*v), "[18446744073709552000,18446744073709552000,9007199254740992,1e+300]");
}

// The digits of a number text without sign, point, exponent, and leading or
// trailing zeros.
std::string SignificantDigits(std::string_view text) {
  text = text.substr(0, text.find('e'));
  std::string d;
  for (const char c : text) {
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  const size_t first = d.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  return d.substr(first, d.find_last_not_of('0') - first + 1);
}

TEST(CanonicalWriter, NumbersReadBackToTheSameDouble) {
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    // xorshift over the bit patterns: every exponent and sign shows up.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d = 0;
    std::memcpy(&d, &x, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = FormatNumber(d);
    // Read back with a correctly rounding reader: Boost.JSON's own number
    // parser may be one unit in the last place off. strtod rounds correctly
    // in glibc and musl; libc++ has no floating-point from_chars.
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    ASSERT_EQ(end, text.c_str() + text.size()) << text;
    ASSERT_EQ(back, d) << text;
    // The digits are the shortest round-trip ones; only zeros (or an
    // exponent) are added around them.
    char sci[32];
    const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    ASSERT_EQ(SignificantDigits(text),
              SignificantDigits(std::string_view(sci, static_cast<size_t>(r.ptr - sci))))
        << text;
  }
}

TEST(JsonParse, RejectsMalformedAndDeepInput) {
  for (std::string bad : {"", "   ", "{", "[1,]", "{\"a\":}", "nul", "1 2", "\"abc"}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep).ok());
  std::string deepClosed = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_FALSE(Parse(deepClosed).ok());
}

// Nesting of `levels` containers: arrays, objects, or both in turn, with a
// scalar innermost.
std::string Nested(unsigned levels, char kind) {
  std::string open, close;
  for (unsigned i = 0; i < levels; ++i) {
    const bool array = kind == '[' || (kind == 'm' && i % 2 == 1);
    open += array ? "[" : "{\"k\":";
    close.insert(0, array ? "]" : "}");
  }
  return open + "1" + close;
}

TEST(JsonParse, DepthLimitIsExact) {
  ASSERT_GE(kMaxDepth, 32u) << "controllers send documents nested a dozen levels deep";
  for (const char kind : {'[', '{', 'm'}) {
    SCOPED_TRACE(std::string(1, kind));
    auto deepest = Parse(Nested(kMaxDepth, kind));
    ASSERT_TRUE(deepest.ok()) << deepest.error().Message();
    EXPECT_EQ(Write(*deepest), Nested(kMaxDepth, kind));
    auto deeper = Parse(Nested(kMaxDepth + 1, kind));
    ASSERT_FALSE(deeper.ok());
    EXPECT_EQ(deeper.error().Message(), "too deep");
  }
}

TEST(JsonParse, HugeNumbersDoNotFail) {
  auto v = Parse("[1e400, 123456789012345678901234567890]");
  // Either parsed or rejected with an error; never a crash.
  if (v.ok()) {
    EXPECT_TRUE(v->is_array());
  }
}

TEST(JsonRead, KeysMatchWithoutCaseAndLastWins) {
  auto v = Parse(R"({"Host":"a","HOST":"b","port":7})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->get_object();
  std::string host;
  ASSERT_TRUE(ReadString(Find(o, "host"), "host", host).ok());
  EXPECT_EQ(host, "b");
  EXPECT_EQ(Find(o, "missing"), nullptr);
}

TEST(JsonRead, TypeRules) {
  auto v = Parse(R"({"s":"x","i":5,"f":1.5,"big":4294967296,"n":null,"b":true,"neg":-3,"fi":2.0})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->get_object();
  int32_t i = 9;
  EXPECT_TRUE(ReadInt32(Find(o, "i"), "i", i).ok());
  EXPECT_EQ(i, 5);
  EXPECT_TRUE(ReadInt32(Find(o, "n"), "n", i).ok());
  EXPECT_EQ(i, 5) << "null leaves the value";
  EXPECT_FALSE(ReadInt32(Find(o, "f"), "f", i).ok()) << "fraction";
  EXPECT_FALSE(ReadInt32(Find(o, "fi"), "fi", i).ok()) << "2.0 is not an integer literal";
  EXPECT_FALSE(ReadInt32(Find(o, "big"), "big", i).ok()) << "out of range";
  EXPECT_FALSE(ReadInt32(Find(o, "s"), "s", i).ok());
  int64_t l = 0;
  EXPECT_TRUE(ReadInt64(Find(o, "big"), "big", l).ok());
  EXPECT_EQ(l, 4294967296LL);
  double d = 0;
  EXPECT_TRUE(ReadDouble(Find(o, "neg"), "neg", d).ok());
  EXPECT_EQ(d, -3.0);
  bool b = false;
  EXPECT_FALSE(ReadBool(Find(o, "s"), "s", b).ok());
  std::string s;
  auto st = ReadString(Find(o, "i"), "connection.host", s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal number into field connection.host of type string");
}

// A decode error names the field and the types, never the value: the field
// may hold a RADIUS secret or a password hash.
TEST(JsonRead, TypeErrorsNeverQuoteTheValue) {
  struct Case {
    const char* value;  // JSON text of the offending value
    std::string (*read)(const Value*);
    const char* want;
  };
  auto str = [](const Value* v) {
    std::string s;
    return ReadString(v, "w.auth-server-secret", s).error().Message();
  };
  auto i32 = [](const Value* v) {
    int32_t i = 0;
    return ReadInt32(v, "w.auth-server-secret", i).error().Message();
  };
  auto i64 = [](const Value* v) {
    int64_t i = 0;
    return ReadInt64(v, "w.auth-server-secret", i).error().Message();
  };
  auto list = [](const Value* v) {
    std::vector<std::string> l;
    return ReadStringList(v, "w.auth-server-secret", l).error().Message();
  };
  const Case cases[] = {
      {"918273645", str, "json: cannot unmarshal number into field w.auth-server-secret of type string"},
      {"-918273645.25", str, "json: cannot unmarshal number into field w.auth-server-secret of type string"},
      {"918273645918273645918273645", str,
       "json: cannot unmarshal number into field w.auth-server-secret of type string"},
      {"918273645918", i32, "json: cannot unmarshal number into field w.auth-server-secret of type int32"},
      {"918273645.5", i64, "json: cannot unmarshal number into field w.auth-server-secret of type int64"},
      {"\"918273645\"", i64, "json: cannot unmarshal string into field w.auth-server-secret of type int64"},
      {"[\"a\",918273645]", list,
       "json: cannot unmarshal number into field w.auth-server-secret of type string"},
      {"{\"918273645\":1}", str,
       "json: cannot unmarshal object into field w.auth-server-secret of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto v = Parse(c.value);
    ASSERT_TRUE(v.ok());
    const std::string msg = c.read(&*v);
    EXPECT_EQ(msg, c.want);
    EXPECT_EQ(msg.find("918273645"), std::string::npos);
  }
}

TEST(JsonRead, NumbersToDoublesForFreeFormData) {
  auto v = Parse(R"({"a":3,"b":[1,{"c":2}]})");
  ASSERT_TRUE(v.ok());
  NumbersToDoubles(*v);
  EXPECT_TRUE(v->at("a").is_double());
  EXPECT_TRUE(v->at("b").at(1).at("c").is_double());
  EXPECT_EQ(Write(*v), R"({"a":3,"b":[1,{"c":2}]})");
}

}  // namespace
}  // namespace strandel::json
