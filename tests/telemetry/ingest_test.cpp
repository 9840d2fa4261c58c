#include "telemetry/ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace strandel::telemetry {
namespace {

std::string Decode(const std::string& text) {
  auto raw = base::Base64Decode(text);
  EXPECT_TRUE(raw.ok());
  if (!raw) return {};
  // zlib header at the default level: deflate, 32K window, FLEVEL 2.
  EXPECT_GE(raw->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*raw)[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>((*raw)[1]), 0x9c);
  auto plain = base::ZlibDecompress(*raw);
  EXPECT_TRUE(plain.ok());
  return plain ? *plain : std::string();
}

TEST(IngestTest, OutputBytesByKind) {
  struct Case {
    const char* name;
    json::Value value;
    bool missing;
    std::string want;
  };
  json::Object obj;
  obj["b"] = 1;
  obj["a"] = "x<y";
  const Case cases[] = {
      {"text is raw bytes, not quoted", json::Value("line1\nline \"2\""), false, "line1\nline \"2\""},
      {"object is canonical JSON in insertion order", json::Value(obj), false, R"({"b":1,"a":"x\u003cy"})"},
      {"list", json::Array{1, "two", nullptr}, false, R"([1,"two",null])"},
      {"integral double without a point", json::Value(1700000000.0), false, "1700000000"},
      {"null", json::Value(nullptr), false, "null"},
      {"missing output counts as null", json::Value(nullptr), true, "null"},
      {"empty text", json::Value(""), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value* v = c.missing ? nullptr : &c.value;
    EXPECT_EQ(OutputBytes(v), c.want);
    auto enc = compressAndEncodeOutput(v);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(enc->find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Decode(*enc), c.want);
  }
}

TEST(IngestTest, EncodingMatchesZlibDefaultLevelByteForByte) {
  // Texts of growing length, so that the compressed sizes end on every
  // base64 padding case (none, "=", "==").
  bool padding[3] = {false, false, false};
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "row " + std::to_string(i % 37) + " value " + std::to_string(i * 7919 % 1009) + "\n";
    if (i % 97 != 0 && i != 1999) continue;
    SCOPED_TRACE(text.size());
    const std::string compressed = base::ZlibCompress(text);
    padding[compressed.size() % 3] = true;
    auto enc = compressAndEncodeOutput(json::Value(text));
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, base::Base64Encode(compressed));
  }
  EXPECT_TRUE(padding[0] && padding[1] && padding[2]);
}

TEST(IngestTest, ConcurrentEncodersEachGetTheirOwnStream) {
  // Encoders running at once must never share a compressor state, or their
  // outputs would mix.
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::string> texts;
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    std::string text;
    for (int i = 0; i < 400 * (t + 1); ++i)
      text += "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
    want.push_back(base::Base64Encode(base::ZlibCompress(text)));
    texts.push_back(std::move(text));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const json::Value text(texts[static_cast<size_t>(t)]);
      for (int r = 0; r < kRounds; ++r) {
        auto enc = compressAndEncodeOutput(&text);
        if (!enc || *enc != want[static_cast<size_t>(t)]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(IngestTest, GeneratedItemHasSortedKeys) {
  json::Value item = MakeItem("logread", "sh", 0, json::Value("x"));
  EXPECT_EQ(json::Write(item), R"({"command":"logread","exit_code":0,"output":"x","shell":"sh"})");
}

TEST(IngestTest, WireItemCarriesExactlyFourMembers) {
  json::Object gen;
  gen["shell"] = "ubus";
  gen["output"] = json::Object{{"k", 2}};
  gen["extra"] = "dropped";
  gen["exit_code"] = 1;
  // no "command"
  auto wire = ToWireItem(gen);
  ASSERT_TRUE(wire.ok());
  const auto& w = wire->as_object();
  ASSERT_EQ(w.size(), 4u);
  auto it = w.begin();
  EXPECT_EQ(it++->key(), "command");
  EXPECT_EQ(it++->key(), "exit_code");
  EXPECT_EQ(it++->key(), "output");
  EXPECT_EQ(it++->key(), "shell");
  EXPECT_TRUE(w.at("command").is_null());
  EXPECT_EQ(w.at("exit_code"), json::Value(1));
  EXPECT_EQ(w.at("shell"), json::Value("ubus"));
  EXPECT_EQ(Decode(std::string(w.at("output").as_string())), R"({"k":2})");
}

TEST(IngestTest, WireItemWithoutOutputEncodesNull) {
  json::Object gen;
  gen["command"] = "x";
  auto wire = ToWireItem(gen);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(Decode(std::string(wire->as_object().at("output").as_string())), "null");
  EXPECT_TRUE(wire->as_object().at("shell").is_null());
  EXPECT_TRUE(wire->as_object().at("exit_code").is_null());
}

TEST(IngestTest, EveryItemOfABatchIsItsOwnZlibStream) {
  // One compressor state serves a whole batch; each item must still come
  // out as if compressed alone (a state carried over would leave the
  // previous item's window and stream header behind).
  std::string large;
  for (int i = 0; i < 3000; ++i)
    large += "sta " + std::to_string(i % 61) + " rssi -" + std::to_string(40 + i % 37) + "\n";
  json::Object object;
  object["b"] = 2;
  object["a"] = "x";
  const std::vector<json::Value> outputs = {json::Value(large), json::Value("short"),
                                            json::Value(std::move(object)), json::Value(""),
                                            json::Value(large.substr(100))};
  std::vector<json::Value> items;
  for (const auto& output : outputs) items.push_back(MakeItem("c", "sh", 0, output));
  json::Object noOutput;
  noOutput["command"] = "d";
  items.push_back(noOutput);
  EncodedBatch batch =
      EncodeItems(items, [](const json::Value&, const base::Error& err) { ADD_FAILURE() << err.Message(); });
  ASSERT_EQ(batch.items.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    const json::Value* output = items[i].as_object().if_contains("output");
    EXPECT_EQ(batch.items[i].as_object().at("output"),
              json::Value(base::Base64Encode(base::ZlibCompress(OutputBytes(output)))));
  }
}

TEST(IngestTest, EncodeItemsCollectsOnlyTextCommandNames) {
  std::vector<json::Value> items;
  items.push_back(MakeItem("a", "sh", 0, json::Value("1")));
  json::Object noCommand;
  noCommand["output"] = "2";
  items.push_back(noCommand);
  items.push_back(MakeItem("", "sh", 0, json::Value("3")));
  json::Object numericCommand;
  numericCommand["command"] = 5;
  items.push_back(numericCommand);
  items.push_back(MakeItem("b", "sh", 0, json::Value("4")));
  int errors = 0;
  EncodedBatch batch = EncodeItems(items, [&](const json::Value&, const base::Error&) { ++errors; });
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(batch.items.size(), 5u);
  EXPECT_EQ(JoinNames(batch.names), "a, b");
  EXPECT_EQ(JoinNames({}), "");
}

}  // namespace
}  // namespace strandel::telemetry
