#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "base/device.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "testutil/testutil.h"

namespace strandel::base {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseAndKind) {
  Error inner("upgrade refused", ErrorKind::kHttpStatus, 502);
  Error outer = Error::Wrap("connect", Error::Wrap("dial wss://h:443/cable", inner));
  EXPECT_EQ(outer.Message(), "connect: dial wss://h:443/cable: upgrade refused");
  ASSERT_TRUE(outer.Is(ErrorKind::kHttpStatus));
  EXPECT_EQ(outer.Find(ErrorKind::kHttpStatus)->Code(), 502);
  EXPECT_FALSE(outer.Is(ErrorKind::kStopped));
  Result<int> r = outer;
  EXPECT_FALSE(r.ok());
  Result<int> good = 3;
  EXPECT_EQ(*good, 3);
}

TEST(Format, Durations) {
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{2s, "2s"},        {90s, "1m30s"},   {500ms, "500ms"}, {0s, "0s"},
               {3600s, "1h0m0s"}, {1500ms, "1.5s"}, {60s, "1m0s"},    {1500us, "1.5ms"},
               {15ns, "15ns"},    {-2s, "-2s"},     {120s, "2m0s"},   {3723s, "1h2m3s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(Format, ValuesAsMaps) {
  auto v = json::Parse(R"({"b":["x","y"],"a":1,"c":{"z":null,"y":true},"d":1000000,"e":2.5,"f":"t x"})");
  ASSERT_TRUE(v.ok());
  json::NumbersToDoubles(*v);
  EXPECT_EQ(FormatValue(*v), "map[a:1 b:[x y] c:map[y:true z:<nil>] d:1e+06 e:2.5 f:t x]");
  EXPECT_EQ(FormatValue(json::Object{}), "map[]");
}

// %g with the shortest round-trip digits: plain from 1e-4 below 1e+06,
// otherwise an exponent of at least two digits.
TEST(Format, FloatsInShortestGForm) {
  struct {
    double d;
    const char* text;
  } cases[] = {
      {123456, "123456"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-0.000123, "-0.000123"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {-1.5e-7, "-1.5e-07"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatG(c.d), c.text) << c.text;
}

TEST(Text, FieldsAndLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields("  default via\t10.0.0.1  dev lan3 \r"), (V{"default", "via", "10.0.0.1", "dev", "lan3"}));
  EXPECT_EQ(Fields(" \t "), V{});
  EXPECT_EQ(Lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(Lines("a\n"), (V{"a", ""}));
  EXPECT_EQ(Lines(""), V{""});
}

TEST(Text, TrimAndASCIICase) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(TrimSpace(" \t\r\v\f\n"), "");
  EXPECT_EQ(TrimSpace("x"), "x");
  struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"HTTP", "http", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"a-b", "a_b", false},
      // Only ASCII letters fold: other bytes must match as they are.
      {"caf\xc3\xa9", "CAF\xc3\xa9", true},
      {"caf\xc3\xa9", "caf\xc3\x89", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(Lower("MiXeD 09-AZ@[`\xc3\x89"), "mixed 09-az@[`\xc3\x89");
}

TEST(Format, Quote) {
  EXPECT_EQ(Quote("Guest WiFi"), "\"Guest WiFi\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(Encoding, Base64RoundTripAndErrors) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(*Base64Decode("Zm9v\nYmFy\r\n"), "foobar");
  EXPECT_EQ(*Base64Decode("Zg=="), "f");
  EXPECT_FALSE(Base64Decode("Zm9v!").ok());
  EXPECT_FALSE(Base64Decode("Zg==Zg").ok());
}

TEST(Encoding, ZlibAndSha256) {
  const std::string text(10000, 'a');
  const std::string z = ZlibCompress(text);
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);  // RFC 1950 header
  EXPECT_EQ(*ZlibDecompress(z), text);
  EXPECT_FALSE(ZlibDecompress("garbage").ok());
  auto d = Sha256("abc");
  EXPECT_EQ(HexLower(d.data(), d.size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sync, OneShotFiresOnceAndWakesSubscribers) {
  OneShot e;
  Waker w;
  auto sub = e.Subscribe(&w);
  const auto epoch = w.Epoch();
  EXPECT_FALSE(e.WaitFor(10ms));
  std::thread t([&] { EXPECT_TRUE(e.Fire()); });
  w.WaitChange(epoch, Clock::now() + 5s);
  EXPECT_NE(w.Epoch(), epoch);
  t.join();
  EXPECT_TRUE(e.Fired());
  EXPECT_FALSE(e.Fire());
  EXPECT_TRUE(e.WaitFor(0s));
}

TEST(Sync, BoundedQueueTimesOutWhenFullAndStopsOnSignal) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  const auto t0 = Clock::now();
  EXPECT_FALSE(q.Push(3, 100ms));
  EXPECT_GE(Clock::now() - t0, 100ms);
  OneShot stop;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop.Fire();
  });
  EXPECT_FALSE(q.Push(3, 10s, &stop));
  t.join();
  EXPECT_EQ(*q.TryPop(), 1);
  EXPECT_TRUE(q.Push(3, 0s));
  EXPECT_EQ(*q.Pop(1s), 2);
  EXPECT_EQ(*q.Pop(1s), 3);
  EXPECT_FALSE(q.Pop(10ms).has_value());
}

TEST(Logger, WholeLinesFromManyThreads) {
  std::vector<std::string> lines;
  std::mutex mu;
  Logger log(
      [&](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
      },
      "[SER1] ", false);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 100; ++k) log.Printf("thread %d line %d", i, k);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("[SER1] thread ", 0), 0u) << l;
    EXPECT_EQ(l.back(), '\n');
  }
}

TEST(Logger, ProcessLoggerHasLocalTimestamp) {
  std::string got;
  Logger log([&](std::string_view l) { got = l; }, "", true);
  log.Print("hello");
  ASSERT_EQ(got.size(), 26u);
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[7], '/');
  EXPECT_EQ(got[10], ' ');
  EXPECT_EQ(got[13], ':');
  EXPECT_EQ(got.substr(19), " hello\n");
}

TEST(DeviceRoot, ResolvesUnderRootAndWritesAtomically) {
  testing::TempDir dir;
  dir.Write("etc/board.json", "{}");
  DeviceRoot root(dir.Path());
  EXPECT_EQ(root.Path("/etc/board.json"), dir.Join("etc/board.json"));
  EXPECT_TRUE(root.Exists("/etc/board.json"));
  EXPECT_EQ(*root.ReadFile("/etc/board.json"), "{}");
  auto missing = root.ReadFile("/etc/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(DeviceRoot("/").Path("/etc/x"), "/etc/x");

  const std::string shadow = dir.Write("etc/shadow", "root:old:1::::::\n", 0640);
  ASSERT_TRUE(WriteFileAtomic(shadow, "root:new:1::::::\n", 0600).ok());
  EXPECT_EQ(dir.Read("etc/shadow"), "root:new:1::::::\n");
  struct stat st {};
  ASSERT_EQ(::stat(shadow.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "existing mode kept";
  const std::string fresh = dir.Join("etc/key.pem");
  ASSERT_TRUE(WriteFileAtomic(fresh, "k", 0600).ok());
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(WriteFileAtomic(dir.Join("nodir/x"), "k", 0600).ok());
}

}  // namespace
}  // namespace strandel::base
