#include "base/process.h"

#include <gtest/gtest.h>

#include "base/sync.h"
#include "testutil/testutil.h"

namespace strandel::base {
namespace {

using namespace std::chrono_literals;

class ProcessRunnerTest : public ::testing::Test {
 protected:
  testing::FakeTools tools;
  ProcessRunner runner;
};

TEST_F(ProcessRunnerTest, CapturesSeparateStreamsAndStatus) {
  tools.Add("tool", "echo out; echo err >&2; exit 3");
  Command c;
  c.argv = {"tool"};
  c.captureStderr = true;
  auto r = runner.Run(c);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.Success());
}

TEST_F(ProcessRunnerTest, MissingProgramCannotStart) {
  Command c;
  c.argv = {"strandel-no-such-tool"};
  auto r = runner.Run(c);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.startError.find("not found"), std::string::npos);
  auto o = runner.Output({"strandel-no-such-tool"});
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error().Is(ErrorKind::kNotFound));
}

TEST_F(ProcessRunnerTest, ArgumentsAreNotShellText) {
  tools.Add("args", "for a in \"$@\"; do echo \"[$a]\"; done");
  auto o = runner.Output({"args", "a b", "$(id)", ";echo x"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o, "[a b]\n[$(id)]\n[;echo x]");
}

TEST_F(ProcessRunnerTest, StdinTextAndDevNull) {
  Command c;
  c.argv = {"sh", "-c", "cat"};
  c.stdinText = std::string(200000, 'x');
  auto r = runner.Run(c);
  EXPECT_EQ(r.out.size(), 200000u);
  c.stdinText.reset();
  r = runner.Run(c);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out, "");
}

TEST_F(ProcessRunnerTest, TimeoutKillsAndGrandchildCannotWedge) {
  Command c;
  // The shell starts a grandchild that keeps stdout open long after the kill.
  c.argv = {"sh", "-c", "sleep 30 & echo started; sleep 30"};
  // Long enough for a loaded machine (or qemu) to start the shell and print.
  c.timeout = 2s;
  c.drainGrace = 300ms;
  const auto t0 = Clock::now();
  auto r = runner.Run(c);
  EXPECT_LT(Clock::now() - t0, 15s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, 9);
  EXPECT_EQ(r.out, "started\n");
}

TEST_F(ProcessRunnerTest, OutputCapKeepsDraining) {
  Command c;
  c.argv = {"sh", "-c", "head -c 100000 /dev/zero"};
  c.outputCap = 1000;
  auto r = runner.Run(c);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(r.outDropped, 99000u);
}

TEST_F(ProcessRunnerTest, StopSignalKills) {
  OneShot stop;
  Command c;
  c.argv = {"sleep", "30"};
  c.stop = &stop;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    stop.Fire();
  });
  auto r = runner.Run(c);
  t.join();
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.exited);
}

TEST(TrimSpace, Trims) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(TrimSpace(" \t\n"), "");
}

}  // namespace
}  // namespace strandel::base
