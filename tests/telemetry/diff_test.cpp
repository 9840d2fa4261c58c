#include "telemetry/diff.h"

#include <gtest/gtest.h>

#include <random>

namespace strandel::telemetry {
namespace {

// The textbook form: a full table of suffix LCS lengths, then the walk.
std::vector<DiffOp> ReferenceDiffOps(const std::vector<std::string_view>& a,
                                     const std::vector<std::string_view>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<DiffOp> ops;
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      ops.push_back({' ', std::string(a[i])});
      ++i;
      ++j;
    } else if (lcs[i + 1][j] < lcs[i][j + 1]) {
      ops.push_back({'+', std::string(b[j])});
      ++j;
    } else {
      ops.push_back({'-', std::string(a[i])});
      ++i;
    }
  }
  for (; i < n; ++i) ops.push_back({'-', std::string(a[i])});
  for (; j < m; ++j) ops.push_back({'+', std::string(b[j])});
  return ops;
}

json::Object Obj(const char* text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok());
  return v->as_object();
}

std::string DiffText(const json::Object* prev, const json::Object* cur) {
  auto item = GenerateConfigurationDiff(prev, cur);
  if (!item) return "<none>";
  const auto& o = item->as_object();
  EXPECT_EQ(std::string(o.at("command").as_string()), "configuration_diff");
  EXPECT_EQ(std::string(o.at("shell").as_string()), "diff");
  EXPECT_EQ(o.at("exit_code").as_int64(), 0);
  return std::string(o.at("output").as_string());
}

TEST(ConfigDiffTest, Documents) {
  const json::Object a1 = Obj(R"({"a":1})");
  EXPECT_EQ(DiffText(nullptr, &a1),
            "--- Current Config\n+++ New State Config\n@@ -1,1 +1,3 @@\n-{}\n+{\n+  \"a\": 1\n+}\n");

  const json::Object u1 = Obj(R"({"a":1,"uuid":"x"})"), u2 = Obj(R"({"a":1,"uuid":"y"})");
  EXPECT_EQ(DiffText(&u1, &u2), "<none>");
  EXPECT_EQ(DiffText(nullptr, nullptr), "<none>");

  const json::Object a2 = Obj(R"({"a":2})");
  EXPECT_EQ(DiffText(&a1, &a2),
            "--- Current Config\n+++ New State Config\n@@ -1,3 +1,3 @@\n {\n-  \"a\": 1\n+  \"a\": 2\n }\n");

  const json::Object ab = Obj(R"({"a":1,"b":2})"), bc = Obj(R"({"b":2,"c":3})");
  EXPECT_EQ(DiffText(&ab, &bc),
            "--- Current Config\n+++ New State Config\n@@ -1,4 +1,4 @@\n {\n-  \"a\": 1,\n-  \"b\": 2\n"
            "+  \"b\": 2,\n+  \"c\": 3\n }\n");

  const json::Object n1 = Obj(R"({"x":{"uuid":1}})"), n2 = Obj(R"({"x":{"uuid":2}})");
  EXPECT_NE(DiffText(&n1, &n2), "<none>") << "a nested uuid counts";
}

TEST(ConfigDiffTest, MarshalSortsAndEscapes) {
  const json::Object o = Obj(R"({"z":[],"uuid":"u","a":{"y":"<&>","b":{}},"n":1e21,"f":0.5})");
  EXPECT_EQ(marshalConfigForDiff(&o),
            "{\n  \"a\": {\n    \"b\": {},\n    \"y\": \"\\u003c\\u0026\\u003e\"\n  },\n  \"f\": 0.5,\n"
            "  \"n\": 1e+21,\n  \"z\": []\n}");
  EXPECT_EQ(marshalConfigForDiff(nullptr), "{}");
}

TEST(ConfigDiffTest, SplitAndEmptySides) {
  EXPECT_TRUE(SplitLines("").empty());
  EXPECT_EQ(SplitLines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(SplitLines("a\n"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(unifiedDiff({}, {}, "o", "n"), "--- o\n+++ n\n@@ -1,0 +1,0 @@\n");
  EXPECT_EQ(unifiedDiff({}, {"x"}, "o", "n"), "--- o\n+++ n\n@@ -1,0 +1,1 @@\n+x\n");
  EXPECT_EQ(unifiedDiff({"x", "y"}, {}, "o", "n"), "--- o\n+++ n\n@@ -1,2 +1,0 @@\n-x\n-y\n");
}

TEST(ConfigDiffTest, TieRulesOnSmallCases) {
  struct {
    std::vector<std::string_view> a, b;
    std::string want;  // kinds only
  } cases[] = {
      {{"x"}, {"x", "x"}, " +"},
      {{"a", "b"}, {"b", "a"}, "- +"},
      {{"a"}, {"b"}, "-+"},
      {{"a", "x", "b"}, {"c", "x", "d"}, "-+ -+"},
      {{"p", "a", "b", "p"}, {"p", "b", "a", "p"}, " - + "},
  };
  for (const auto& c : cases) {
    std::string kinds;
    for (const auto& op : diffOps(c.a, c.b)) kinds += op.kind;
    EXPECT_EQ(kinds, c.want);
    EXPECT_EQ(diffOps(c.a, c.b), ReferenceDiffOps(c.a, c.b));
  }
}

// Random line lists over small alphabets (so lines repeat and ties are
// everywhere), lengths across word boundaries of the bit rows and block
// sizes of the checkpoints.
TEST(ConfigDiffTest, MatchesTheFullTableOnRandomInputs) {
  std::mt19937 rng(12345);
  std::vector<std::string> pool;
  for (int k = 0; k < 40; ++k) pool.push_back("line " + std::to_string(k));
  auto pick = [&](size_t len, size_t alphabet) {
    std::vector<std::string_view> out;
    for (size_t k = 0; k < len; ++k) out.push_back(pool[rng() % alphabet]);
    return out;
  };
  const size_t lengths[] = {0, 1, 2, 3, 5, 17, 63, 64, 65, 127, 128, 129, 200};
  int cases = 0;
  for (size_t la : lengths) {
    for (size_t lb : lengths) {
      for (size_t alphabet : {1u, 2u, 3u, 8u, 40u}) {
        auto a = pick(la, alphabet);
        auto b = pick(lb, alphabet);
        ASSERT_EQ(diffOps(a, b), ReferenceDiffOps(a, b)) << la << "x" << lb << " over " << alphabet;
        ++cases;
      }
    }
  }
  // Edited copies: mostly equal with scattered changes, like two configurations.
  for (int round = 0; round < 200; ++round) {
    auto a = pick(50 + rng() % 300, 6);
    std::vector<std::string_view> b;
    for (auto line : a) {
      const unsigned r = rng() % 20;
      if (r == 0) continue;                          // removed
      if (r == 1) b.push_back(pool[rng() % 6]);      // added before
      b.push_back(r == 2 ? pool[rng() % 6] : line);  // changed or kept
    }
    ASSERT_EQ(diffOps(a, b), ReferenceDiffOps(a, b)) << "round " << round;
    ++cases;
  }
  EXPECT_GT(cases, 1000);
}

}  // namespace
}  // namespace strandel::telemetry
