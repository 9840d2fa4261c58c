#include "base/json.h"

#include <gtest/gtest.h>

namespace strandel::json {
namespace {

struct WriteCase {
  const char* name;
  std::string input;  // JSON text parsed, then written
  std::string compact;
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class CanonicalWriterTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(CanonicalWriterTest, WritesExactBytes) {
  const auto& c = GetParam();
  auto v = Parse(c.input);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(Write(*v), c.compact);
}

INSTANTIATE_TEST_SUITE_P(
    Golden, CanonicalWriterTest,
    ::testing::Values(
        WriteCase{"html", R"(["<a href=\"x\">&</a>"])", R"(["\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"])"},
        WriteCase{"separators", "[\"a\u2028b\u2029c\"]", R"(["a\u2028b\u2029c"])"},
        WriteCase{"controls", R"(["\u0001\n\t\r\b\f\u001f\u007f"])", "[\"\\u0001\\n\\t\\r\\b\\f\\u001f\x7f\"]"},
        WriteCase{"escapes", R"(["q\"b\\s/"])", R"(["q\"b\\s/"])"},
        WriteCase{"unicode", "[\"h\xc3\xa9llo \xf0\x9f\x98\x80\"]", "[\"h\xc3\xa9llo \xf0\x9f\x98\x80\"]"},
        WriteCase{"integers", "[1,-2,123456789012,18446744073709551615]",
                  "[1,-2,123456789012,18446744073709551615]"},
        WriteCase{"floats", "[1.0,1.5,1e-7,1e21,0.000001,1e20,-0.5,123456789012.0]",
                  "[1,1.5,1e-7,1e+21,0.000001,100000000000000000000,-0.5,123456789012]"},
        WriteCase{"order", R"({"b":1,"a":{"z":true,"y":null}})", R"({"b":1,"a":{"z":true,"y":null}})"},
        WriteCase{"empty", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CanonicalWriter, InvalidUtf8BecomesReplacementEscape) {
  Value v = boost::json::string("a\xff" "b\xc3" "\xed\xa0\x80");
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
  } cases[] = {{1, "1"}, {1.5, "1.5"}, {1e-7, "1e-7"}, {1e21, "1e+21"}, {123456789012.0, "123456789012"},
               {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}, {-1e-7, "-1e-7"}, {1.5e-10, "1.5e-10"},
               {1e100, "1e+100"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.d), c.text) << c.d;
}

TEST(JsonParse, RejectsMalformedAndDeepInput) {
  for (std::string bad : {"", "   ", "{", "[1,]", "{\"a\":}", "nul", "1 2", "\"abc"}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep).ok());
  std::string deepClosed = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_FALSE(Parse(deepClosed).ok());
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(Parse(ok).ok());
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
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal number 5 into field connection.host of type string");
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
