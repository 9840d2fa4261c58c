// The secret scan of captured child output must find what it is given, in
// either stream, and name it without printing it; otherwise every other
// test's "nothing leaked" would pass by default.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "testutil/testutil.h"

namespace {

using strandel::itest::Proc;
using strandel::itest::Secrets;
using strandel::testing::TempDir;

// Failures raised while `body` runs, intercepted so the test can look at
// them instead of failing.
template <typename F>
std::vector<std::string> FailuresOf(F body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    body();
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) out.emplace_back(results.GetTestPartResult(i).message());
  return out;
}

TEST(SecretScanTest, ChildOutputIsSearchedOnBothStreams) {
  struct Case {
    const char* name;
    std::string script;  // what the child prints
    bool found;
  };
  const std::string secret = "planted-Radius-S3cret";
  const Case cases[] = {
      {"standard output", "echo \"secret is " + secret + "\"", true},
      {"standard error", "echo \"x" + secret + "y\" >&2", true},
      {"inside a JSON line", R"(printf '{"auth-server-secret":")" + secret + R"("}\n')", true},
      {"only a part of it", "echo planted-Radius", false},
      {"nothing", "true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Secrets().Clear();
    Secrets().Add(secret, "radius secret");
    const auto failures = FailuresOf([&] {
      Proc child({"/bin/sh", "-c", c.script}, dir.Path(), {}, false);
      EXPECT_EQ(child.Wait(), 0);
    });
    if (!c.found) {
      EXPECT_TRUE(failures.empty()) << failures.front();
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("radius secret found in " + dir.Path() + "/sh"), std::string::npos)
        << failures[0];
    EXPECT_EQ(failures[0].find(secret), std::string::npos) << "the report repeats the secret";
  }
}

TEST(SecretScanTest, PrivateKeyLinesAreRegisteredFromThePemFile) {
  TempDir dir;
  ASSERT_EQ(std::system(("openssl ecparam -name prime256v1 -genkey -noout -out " + dir.Join("key.pem") +
                         " 2>/dev/null")
                            .c_str()),
            0);
  ASSERT_GE(Secrets().AddPrivateKeyFile(dir.Join("key.pem")), 2u);
  EXPECT_EQ(Secrets().AddPrivateKeyFile(dir.Join("missing.pem")), 0u);

  // One line of the body, as a log that dumped part of the key would show it.
  const std::string pem = dir.Read("key.pem");
  const size_t start = pem.find('\n') + 1;
  const std::string line = pem.substr(start, pem.find('\n', start) - start);
  EXPECT_EQ(Secrets().Find("prefix " + line + " suffix"), std::vector<std::string>{"private key line 1"});
  EXPECT_TRUE(Secrets().Find("-----BEGIN EC PRIVATE KEY-----").empty());

  const auto failures = FailuresOf([&] {
    Proc child({"/bin/cat", dir.Join("key.pem")}, dir.Path(), {}, false);
    EXPECT_EQ(child.Wait(), 0);
  });
  EXPECT_GE(failures.size(), 2u);
}

TEST(SecretScanTest, TooShortSecretIsRefused) {
  const auto failures = FailuresOf([] { Secrets().Add("$6$x", "hash"); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("too short"), std::string::npos);
  EXPECT_TRUE(Secrets().Find("root:$6$x:1").empty());
}

}  // namespace
