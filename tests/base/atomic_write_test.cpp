// What an interrupted atomic write leaves behind and how the agent finds
// it again, and the folder lock that keeps a second agent from sweeping
// the first one's files.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/device.h"
#include "testutil/testutil.h"

namespace strandel::base {
namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWriteTest, TempNamesAreRecognisedExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"network.tmp.AbC123", "network"},
      {"strandel.status.json.tmp.a1B2c3", "strandel.status.json"},
      {"key.pem.tmp.AAAAAA", "key.pem"},
      {"shadow.tmp.abcdef.tmp.ABCDEF", "shadow.tmp.abcdef"},  // the last suffix counts
      {"network.tmp.AbC12", std::nullopt},                    // five characters
      {"network.tmp.AbC1234", std::nullopt},                  // seven
      {"network.tmp.AbC-23", std::nullopt},                   // mkstemp never picks '-'
      {"network.tmp.AbC 23", std::nullopt},
      {"network.TMP.AbC123", std::nullopt},
      {"network.bak.AbC123", std::nullopt},
      {"networktmp.AbC123", std::nullopt},
      {".tmp.AbC123", std::nullopt},  // no target
      {"network", std::nullopt},
      {".network.uci-AbC123", std::nullopt},  // uci's own
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = AtomicWriteTarget(c.name);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.target) << c.name;
  }
}

// The fault as it happens: the process dies inside WriteFileAtomic (here
// from exceeding its file-size limit while writing the temporary file).
// What it leaves is found by its pattern and swept; the file it was
// replacing is untouched.
TEST(AtomicWriteTest, WriteKilledMidwayLeavesATempFileThatTheSweepRemoves) {
  testing::TempDir dir;
  const std::string target = dir.Write("config/network", "old\n", 0600);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const rlimit small{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)WriteFileAtomic(target, std::string(4096, 'x'), 0600);
    ::_exit(0);  // not reached when the limit kills the writer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write was expected to be killed";
  ASSERT_EQ(WTERMSIG(status), SIGXFSZ);

  const auto left = Names(dir.Join("config"));
  ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[0], "network");
  const auto seen = AtomicWriteTarget(left[1]);
  ASSERT_TRUE(seen.has_value()) << left[1];
  EXPECT_EQ(*seen, "network");

  const auto removed =
      RemoveStaleTempFiles(dir.Join("config"), [](std::string_view t) { return t == "network"; });
  EXPECT_EQ(removed, std::vector<std::string>{dir.Join("config/" + left[1])});
  EXPECT_EQ(Names(dir.Join("config")), std::vector<std::string>{"network"});
  EXPECT_EQ(dir.Read("config/network"), "old\n");
}

TEST(AtomicWriteTest, SweepRemovesOnlyOwnRegularTempFiles) {
  testing::TempDir dir;
  testing::TempDir outside;
  const std::string elsewhere = outside.Write("shadow", "keep");
  const char* const removedNames[] = {"shadow.tmp.Ab12Cd", "rollback.json.tmp.zzzzzz"};
  const char* const keptFiles[] = {
      "shadow",              // the file itself
      "passwd.tmp.Ab12Cd",   // a target that is not ours
      "shadow.tmp.Ab12C",    // not the pattern
      "shadow.tmp.Ab12Cde",  // nor this
      "shadow.bak",
  };
  for (const char* n : removedNames) dir.Write(n, "x");
  for (const char* n : keptFiles) dir.Write(n, "x");
  dir.MakeDir("shadow.tmp.DIR123");  // a folder of that name is no temp file
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir.Join("shadow.tmp.LINK12").c_str()), 0);

  auto ours = [](std::string_view t) { return t == "shadow" || t == "rollback.json"; };
  auto removed = RemoveStaleTempFiles(dir.Path(), ours);
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want;
  for (const char* n : removedNames) want.push_back(dir.Join(n));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);

  std::vector<std::string> kept(std::begin(keptFiles), std::end(keptFiles));
  kept.push_back("shadow.tmp.DIR123");
  kept.push_back("shadow.tmp.LINK12");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Names(dir.Path()), kept);
  EXPECT_EQ(outside.Read("shadow"), "keep");

  EXPECT_TRUE(RemoveStaleTempFiles(dir.Join("missing"), ours).empty());
}

TEST(FolderLockTest, OneHolderAtATime) {
  testing::TempDir dir;
  auto first = FolderLock::TryLock(dir.Path());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->Held());

  auto second = FolderLock::TryLock(dir.Path());
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_FALSE(second->has_value()) << "a second holder while the first holds it";

  // Moving the lock keeps it; only the end of its last owner drops it.
  FolderLock moved = std::move(**first);
  first = FolderLock::TryLock(dir.Join("missing"));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Is(ErrorKind::kNotFound));
  ASSERT_FALSE(FolderLock::TryLock(dir.Path())->has_value());
  moved = FolderLock();
  EXPECT_TRUE(FolderLock::TryLock(dir.Path())->has_value());
}

// A holder that dies without a chance to clean up (SIGKILL, a crash) leaves
// no lock; a tool the holder started and that outlives it holds none.
TEST(FolderLockTest, ReleasedWhenTheHolderIsKilledAndNotInheritedByTools) {
  testing::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto lock = FolderLock::TryLock(dir.Path());
    const char ok = lock.ok() && lock->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');
  EXPECT_FALSE(FolderLock::TryLock(dir.Path())->has_value()) << "held by the other process";
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);

  auto mine = FolderLock::TryLock(dir.Path());
  ASSERT_TRUE(mine.ok() && mine->has_value()) << "the killed holder's lock stayed";
  const pid_t tool = ::fork();
  ASSERT_GE(tool, 0);
  if (tool == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Give the tool time to reach exec (after which it must not hold the lock).
  ASSERT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] {
    char exe[256] = {};
    const std::string link = "/proc/" + std::to_string(tool) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    return n > 0 && std::string(exe, static_cast<size_t>(n)).find("sleep") != std::string::npos;
  }));
  *mine = std::nullopt;
  EXPECT_TRUE(FolderLock::TryLock(dir.Path())->has_value()) << "the tool kept the lock";
  ::kill(tool, SIGKILL);
  ::waitpid(tool, nullptr, 0);
}

}  // namespace
}  // namespace strandel::base
