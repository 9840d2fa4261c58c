#include "base/process.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "testutil/testutil.h"

namespace strandel::base {
namespace {

using namespace std::chrono_literals;

class ProcessRunnerTest : public ::testing::Test {
 protected:
  testing::FakeTools tools_;
  ProcessRunner runner_;
};

TEST_F(ProcessRunnerTest, CapturesSeparateStreamsAndStatus) {
  tools_.Add("tool", "echo out; echo err >&2; exit 3");
  Command c;
  c.argv = {"tool"};
  c.captureStderr = true;
  auto r = runner_.Run(c);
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
  auto r = runner_.Run(c);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.startError.find("not found"), std::string::npos);
  auto o = runner_.Output({"strandel-no-such-tool"});
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error().Is(ErrorKind::kNotFound));
}

TEST_F(ProcessRunnerTest, ArgumentsAreNotShellText) {
  tools_.Add("args", "for a in \"$@\"; do echo \"[$a]\"; done");
  auto o = runner_.Output({"args", "a b", "$(id)", ";echo x"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o, "[a b]\n[$(id)]\n[;echo x]");
}

TEST_F(ProcessRunnerTest, StdinTextAndDevNull) {
  Command c;
  c.argv = {"sh", "-c", "cat"};
  c.stdinText = std::string(200000, 'x');
  auto r = runner_.Run(c);
  EXPECT_EQ(r.out.size(), 200000u);
  c.stdinText.reset();
  r = runner_.Run(c);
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
  auto r = runner_.Run(c);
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
  auto r = runner_.Run(c);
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
  auto r = runner_.Run(c);
  t.join();
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.exited);
}

// Whether a process is gone (or only a zombie waiting for its new parent),
// within a grace for the reaper.
bool Gone(long pid) {
  const auto deadline = Clock::now() + 3s;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Whatever ends a tool early ends everything it started: the pipeline of a
// shell, a background job, each in the tool's own process group.
TEST_F(ProcessRunnerTest, KillReachesTheWholeProcessGroup) {
  struct Case {
    const char* name;
    bool byStop;
  };
  for (const Case c : {Case{"time limit", false}, Case{"stop", true}}) {
    SCOPED_TRACE(c.name);
    OneShot stop;
    Command cmd;
    // A pipeline like the ones "sh -c" runs for uci, plus a background job;
    // their pids come out before the shell waits.
    cmd.argv = {"sh", "-c", "sleep 30 & echo $!; sleep 31 | cat & echo $!; echo ready; wait"};
    cmd.drainGrace = 300ms;
    std::thread firer;
    if (c.byStop) {
      cmd.stop = &stop;
      firer = std::thread([&] {
        std::this_thread::sleep_for(1s);
        stop.Fire();
      });
    } else {
      cmd.timeout = 1s;
    }
    const auto r = runner_.Run(cmd);
    if (firer.joinable()) firer.join();
    EXPECT_EQ(r.timedOut, !c.byStop);
    EXPECT_EQ(r.stopped, c.byStop);
    ASSERT_NE(r.out.find("ready\n"), std::string::npos) << r.out;
    const long sleeper = std::strtol(r.out.c_str(), nullptr, 10);
    const long pipeline = std::strtol(r.out.c_str() + r.out.find('\n') + 1, nullptr, 10);
    ASSERT_GT(sleeper, 0);
    ASSERT_GT(pipeline, 0);
    EXPECT_TRUE(Gone(sleeper));
    EXPECT_TRUE(Gone(pipeline));
  }
}

TEST_F(ProcessRunnerTest, TimeLimitKillIsLoggedWithoutArguments) {
  testing::LogCapture logs;
  Command cmd;
  cmd.argv = {"sh", "-c", "sleep 30", "secret-argument"};
  cmd.timeout = 200ms;
  EXPECT_TRUE(runner_.Run(cmd).timedOut);
  EXPECT_TRUE(logs.Contains("⚠️  sh outlived its time limit; killed it and its process group"))
      << logs.Text();
  EXPECT_FALSE(logs.Contains("secret-argument"));
}

// A tool that closes its standard input at once (chpasswd refusing its
// input) while more is to be written than a pipe holds: the agent ignores
// SIGPIPE (so does every test program, tests/testutil/agent_signals.cpp),
// and the runner must then take the EPIPE as the end of the input and still
// collect the tool's status.
TEST_F(ProcessRunnerTest, ChildClosingStdinEarlyEndsTheInputNotTheRun) {
  for (const char* script : {"exec 0<&-; sleep 0.2; exit 7", "exit 7", "head -c 10 >/dev/null; exit 7"}) {
    SCOPED_TRACE(script);
    Command cmd;
    cmd.argv = {"sh", "-c", script};
    cmd.stdinText = std::string(1u << 20, 'x');
    cmd.timeout = 10s;
    const auto r = runner_.Run(cmd);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 7);
  }
}

// ---- sequences --------------------------------------------------------------

class ToolSequenceTest : public ProcessRunnerTest {
 protected:
  // One step that sleeps `secs`, then records its name.
  ProcessResult Step(const ProcessRunner& steps, const std::string& name, const std::string& secs,
                     const OneShot* stop = nullptr) {
    Command cmd;
    cmd.argv = {"sh", "-c", "sleep " + secs + "; echo " + name + " >> " + dir_.Join("order")};
    cmd.stop = stop;
    return steps.Run(cmd);
  }
  std::string Order() const { return dir_.Read("order"); }

  testing::TempDir dir_;
  std::vector<std::string> lines_;
  Logger log_{[this](std::string_view l) { lines_.emplace_back(l); }, "", false};
};

// A stop does not cut a sequence in the middle: the steps started after it
// still run, and a stop handed to a step does not kill it.
TEST_F(ToolSequenceTest, StopDoesNotCutTheSequence) {
  OneShot end;
  ToolSequence seq(&end, log_, 5s);
  const ProcessRunner steps = runner_.In(seq);
  EXPECT_TRUE(Step(steps, "one", "0").Success());
  end.Fire();
  OneShot stop;
  stop.Fire();
  EXPECT_TRUE(Step(steps, "two", "0.2", &stop).Success());
  EXPECT_TRUE(Step(steps, "three", "0").Success());
  EXPECT_EQ(Order(), "one\ntwo\nthree\n");
  EXPECT_EQ(seq.Skipped(), 0u);
  EXPECT_TRUE(lines_.empty());
}

// Each step is held to the limit; once the end fired, the rest together
// gets the limit from the firing, and what remains after it is not begun.
TEST_F(ToolSequenceTest, TimeAfterTheEndIsBounded) {
  OneShot end;
  ToolSequence seq(&end, log_, 1s);
  const ProcessRunner steps = runner_.In(seq);
  // A hung step before the end is killed at the limit; the next one runs.
  EXPECT_TRUE(Step(steps, "hung", "30").timedOut);
  EXPECT_TRUE(Step(steps, "after-hung", "0").Success());
  end.Fire();
  const auto fired = Clock::now();
  EXPECT_TRUE(Step(steps, "slow", "0.3").Success());
  // 0.3 s of the 1 s are gone: this one is killed at the end of the rest.
  EXPECT_TRUE(Step(steps, "too-slow", "30").timedOut);
  EXPECT_LT(Clock::now() - fired, 2s);
  const ProcessResult skipped = Step(steps, "never", "0");
  EXPECT_FALSE(skipped.started);
  EXPECT_EQ(Order(), "after-hung\nslow\n");
  EXPECT_EQ(seq.Skipped(), 1u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("Device changes left unfinished"), std::string::npos) << lines_[0];
}

// The table is the kernel's (Linux 6.17 on); older kernels and emulators
// have none and answer 0, which the fleet takes as it comes.
TEST(SizeFutexTable, RoomForEveryWaiterWithinTheCap) {
  struct Case {
    size_t waiters;
    int least;
  };
  for (const Case c :
       {Case{0, 16}, Case{3, 16}, Case{1000, 2048}, Case{10064, 32768}, Case{1000000, 65536}}) {
    const int slots = SizeFutexTable(c.waiters);
    if (slots == 0) GTEST_SKIP() << "no futex table of the process's own here";
    EXPECT_GE(slots, c.least) << c.waiters;
    EXPECT_LE(slots, 65536) << c.waiters;
    EXPECT_EQ(slots & (slots - 1), 0) << slots << " is not a power of two";
  }
  // Back to the smallest, so the rest of the suite runs as before.
  EXPECT_EQ(SizeFutexTable(0), 16);
}

// A process confined to some CPUs (taskset, a cpuset) counts those, not the
// machine's: the fleet sizes its io threads by it. Affinity is per thread,
// so the narrowing stays inside the test's own thread.
TEST(UsableCpus, CountsTheAffinityMaskNotTheMachine) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(UsableCpus(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0) narrowed = UsableCpus();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace strandel::base
