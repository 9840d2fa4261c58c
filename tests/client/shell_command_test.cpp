#include "client/commands/shell_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/sync.h"
#include "fake_link.h"
#include "testutil/testutil.h"

namespace strandel::client {
namespace {

TEST(ShellCommandRequestTest, RoutesByCommandText) {
  struct Case {
    const char* data;
    ShellCommandRoute route;
    const char* command;
    const char* uuid;
  };
  const std::vector<Case> cases = {
      {R"({"command":"echo hi","uuid":"u1"})", ShellCommandRoute::kShell, "echo hi", "u1"},
      {R"({"command":"/usr/bin/run-qualification --x","uuid":"q"})", ShellCommandRoute::kQualification,
       "/usr/bin/run-qualification --x", "q"},
      {R"({"command":"x run-qualificationy"})", ShellCommandRoute::kQualification, "x run-qualificationy",
       ""},
      {R"({"command":"Run-Qualification"})", ShellCommandRoute::kShell, "Run-Qualification", ""},
      {R"({"uuid":"u1"})", ShellCommandRoute::kIgnore, "", "u1"},
      {R"({"command":5,"uuid":"u1"})", ShellCommandRoute::kIgnore, "", "u1"},
      {R"({"command":"","uuid":"u1"})", ShellCommandRoute::kIgnore, "", "u1"},
      {R"({"command":"ls","uuid":7})", ShellCommandRoute::kShell, "ls", ""},
      {R"({"Command":"ls"})", ShellCommandRoute::kIgnore, "", ""},
  };
  for (const Case& c : cases) {
    auto v = json::Parse(c.data);
    ASSERT_TRUE(v.ok());
    const ShellCommandRequest req = ParseShellCommandRequest(v->as_object());
    EXPECT_EQ(req.route, c.route) << c.data;
    EXPECT_EQ(req.command, c.command) << c.data;
    EXPECT_EQ(req.uuid, c.uuid) << c.data;
  }
  EXPECT_EQ(ShellCommandStartLine({"echo hi", "u1", ShellCommandRoute::kShell}),
            "⚡ Executing WSS shell command (uuid: u1): echo hi");
  EXPECT_EQ(QualificationIngestedLine("u9"), "✅ Executed and ingested switch qualification (uuid: u9)");
}

class RunShellCommandTest : public ::testing::Test {
 protected:
  ShellCommandReply Run(const std::string& command, std::chrono::milliseconds timeout = kShellCommandTimeout,
                        const base::OneShot* stop = nullptr) {
    return RunShellCommand(runner_, command, "u1", stop, timeout);
  }
  // Ends a background process a test command started and printed the id of.
  static void KillPrinted(const std::string& output) {
    const pid_t pid = static_cast<pid_t>(std::stol(output));
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGKILL);
  }
  base::ProcessRunner runner_;
};

TEST_F(RunShellCommandTest, JoinsStreamsAndReportsExitCodes) {
  struct Case {
    const char* command;
    const char* output;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"echo hi", "hi\n", 0},
      {"printf a; printf b >&2", "a\nb", 0},
      {"echo a; printf b >&2", "a\n\nb", 0},
      {"printf 'only err\\n' >&2; exit 2", "only err\n", 2},
      {"exit 3", "", 3},
      {"exit 255", "", 255},
      {"cat; echo done", "done\n", 0},  // standard input is empty, not inherited
      {"kill -TERM $$", "", -1},
      {"printf '  spaced  \\n\\n'", "  spaced  \n\n", 0},
  };
  for (const Case& c : cases) {
    const ShellCommandReply r = Run(c.command);
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.command;
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.uuid, "u1");
    EXPECT_EQ(r.droppedBytes, 0u);
  }
}

TEST_F(RunShellCommandTest, ShellThatCannotStartAnswersOne) {
  testing::TempDir empty;
  base::ProcessRunner noTools(empty.Path());
  const ShellCommandReply r = RunShellCommand(noTools, "echo hi", "u2", nullptr);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.uuid, "u2");
}

TEST_F(RunShellCommandTest, TimeLimitKillsTheShellAndKeepsEarlierOutput) {
  const ShellCommandReply r = Run("echo before; exec sleep 20", std::chrono::milliseconds(300));
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "before\n");
}

TEST_F(RunShellCommandTest, StopSignalKillsTheShell) {
  base::OneShot stop;
  stop.Fire();
  const ShellCommandReply r = Run("sleep 20", kShellCommandTimeout, &stop);
  EXPECT_EQ(r.exitCode, -1);
}

// A process the command leaves running keeps the output pipe open; the
// reply must not wait for it beyond the drain grace.
TEST_F(RunShellCommandTest, LeftoverProcessHoldingThePipeDoesNotWedgeTheReply) {
  struct Case {
    const char* command;
    std::chrono::milliseconds timeout;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"sleep 20 & echo $!", kShellCommandTimeout, 0},
      {"sleep 20 & echo $!; sleep 20", std::chrono::milliseconds(200), -1},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const ShellCommandReply r = Run(c.command, c.timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    KillPrinted(r.output);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.command;
    EXPECT_LT(took, c.timeout + kShellDrainGrace + std::chrono::seconds(5)) << c.command;
  }
}

TEST_F(RunShellCommandTest, OutputBeyondTheLimitIsDroppedWithANote) {
  struct Case {
    const char* command;
    size_t dropped;
    std::string kept;  // what the reply keeps, before the note
  };
  const std::vector<Case> cases = {
      {"head -c 1100000 /dev/zero | tr '\\0' a", 1100000 - kShellOutputLimit,
       std::string(kShellOutputLimit, 'a')},
      // Each stream alone fits; together they do not.
      {"head -c 600000 /dev/zero | tr '\\0' a; head -c 600000 /dev/zero | tr '\\0' b >&2",
       600000 + 1 + 600000 - kShellOutputLimit,
       std::string(600000, 'a') + "\n" + std::string(kShellOutputLimit - 600001, 'b')},
      // One stream is cut by the reader already, the rest after joining.
      {"head -c 1200000 /dev/zero | tr '\\0' a; printf bb >&2", 1200000 + 1 + 2 - kShellOutputLimit,
       std::string(kShellOutputLimit, 'a')},
  };
  for (const Case& c : cases) {
    const ShellCommandReply r = Run(c.command);
    EXPECT_EQ(r.exitCode, 0) << c.command;
    EXPECT_EQ(r.droppedBytes, c.dropped) << c.command;
    const std::string note = "\n[" + std::to_string(c.dropped) + " bytes of output dropped]\n";
    ASSERT_EQ(r.output.size(), kShellOutputLimit + note.size()) << c.command;
    EXPECT_EQ(r.output.substr(kShellOutputLimit), note);
    EXPECT_TRUE(r.output.compare(0, kShellOutputLimit, c.kept) == 0) << c.command;
  }
}

TEST(LimitShellOutputTest, CutsAtACharacterBoundary) {
  std::string out = "\xc3\xa9\xc3\xa9\xc3\xa9";  // three two-byte characters
  EXPECT_EQ(LimitShellOutput(out, 0, 3), 4u);
  EXPECT_EQ(out, "\xc3\xa9\n[4 bytes of output dropped]\n");

  std::string fits = "abc\n";
  EXPECT_EQ(LimitShellOutput(fits, 0, 4), 0u);
  EXPECT_EQ(fits, "abc\n");

  std::string reader = "abc\n";
  EXPECT_EQ(LimitShellOutput(reader, 10, 100), 10u);
  EXPECT_EQ(reader, "abc\n[10 bytes of output dropped]\n");
}

TEST(QualificationItemTest, CarriesThePayloadAsCompactJsonText) {
  auto payload = json::Parse(R"({"verdict":"pass","checks":[{"name":"a","ok":true}],"note":"<&>"})");
  ASSERT_TRUE(payload.ok());
  const json::Value item = MakeQualificationResultItem(*payload);
  ASSERT_TRUE(item.is_object());
  const json::Object& o = item.as_object();
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(o.at("command"), "qualification_result");
  EXPECT_EQ(o.at("shell"), json::Value(kAgentShellMarker));
  EXPECT_NE(kAgentShellMarker, "sh");
  EXPECT_EQ(o.at("exit_code"), 0);
  EXPECT_EQ(o.at("output"),
            R"({"verdict":"pass","checks":[{"name":"a","ok":true}],"note":"\u003c\u0026\u003e"})");
}

}  // namespace
}  // namespace strandel::client

namespace {

// The handler against a fake session: which commands get a reply frame,
// with what, and which get nothing.
TEST(ShellCommandsHandlerTest, RepliesWithTheShellsOutcomeOrNothing) {
  struct Case {
    const char* name;
    const char* data;
    bool stopped;
    std::vector<std::string> inReply;  // texts of the one reply frame (its data is JSON text in
                                       // the frame); empty: no frame
    const char* logged;                // a line expected; "" for a silent handler
  };
  const Case cases[] = {
      {"a command",
       R"({"command":"echo hello","uuid":"u1"})",
       false,
       {R"(\"action\":\"shell_command_output\")", R"(\"uuid\":\"u1\")", R"(\"output\":\"hello\\n\")",
        R"(\"exit_code\":0)"},
       "📤 Sent shell_command_output (uuid: u1, exit: 0)"},
      {"a failing command",
       R"({"command":"exit 3","uuid":"u2"})",
       false,
       {R"(\"uuid\":\"u2\")", R"(\"exit_code\":3)"},
       "📤 Sent shell_command_output (uuid: u2, exit: 3)"},
      {"no command", R"({"uuid":"u3"})", false, {}, ""},
      {"the session is stopping",
       R"({"command":"echo late","uuid":"u4"})",
       true,
       {},
       "⚡ Executing WSS shell command (uuid: u4): echo late"},
  };
  const strandel::base::ProcessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    strandel::testing::FakeLink fake;
    auto& link = fake;
    if (c.stopped) link.stop.Fire();
    strandel::client::ShellCommands handler(link, runner, "SH1");
    auto data = strandel::json::Parse(c.data);
    ASSERT_TRUE(data && data->is_object());
    handler.Handle(data->as_object());
    const auto frames = link.Frames();
    ASSERT_EQ(frames.size(), c.inReply.empty() ? 0u : 1u) << link.Logged();
    for (const auto& text : c.inReply)
      EXPECT_NE(frames[0].find(text), std::string::npos) << text << "\n" << frames[0];
    const std::string log = link.Logged();
    if (std::string(c.logged).empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("send timeout"), std::string::npos)
        << "a stopped session drops the reply without a word";
  }
}

}  // namespace
