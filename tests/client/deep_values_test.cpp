// The deepest frames the parser accepts, handled as the reader thread handles
// them (frame and command parsing, pushed state copies, switch
// configuration, configuration diff, log lines, destruction), on a stack of
// the size the agent's threads have on a device. Every pass over a value
// recurses once per level, so this is where a depth limit that is too
// generous for the thread stacks shows: as a crash, or as a stack use close
// to the size.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actioncable/actioncable.h"
#include "app/memory.h"
#include "base/json.h"
#include "client/commands/push_state.h"
#include "client/commands/router.h"
#include "client/commands/shell_command.h"
#include "client/device_context.h"
#include "client/device_side.h"
#include "client/session.h"
#include "testutil/testutil.h"

namespace {

namespace json = strandel::json;
namespace client = strandel::client;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized agents keep the C library's thread stacks (8 MiB) and have far
// larger frames; only the survival is checked there.
constexpr size_t kStack = 8 * 1024 * 1024;
constexpr bool kCheckBudget = false;
#else
constexpr size_t kStack = strandel::app::kDeviceThreadStackBytes;
constexpr bool kCheckBudget = true;
#endif

constexpr const char* kDeepConfirm =
    R"({"identifier":"{\"channel\":\"InfraCommandChannel\",\"device_id\":\"DEEP1\"}","type":"confirm_subscription"})";

// `levels` nested objects {"k":{"k":...}} around a scalar.
std::string Nested(unsigned levels) {
  std::string open, close;
  for (unsigned i = 0; i < levels; ++i) {
    open += R"({"k":)";
    close += "}";
  }
  return open + "\"v\"" + close;
}

// A server command frame: the frame object, its "message" object and the
// command's "data" object are three levels; `data` is written as given.
std::string Frame(const std::string& type, const std::string& data) {
  return R"({"identifier":"{\"channel\":\"InfraCommandChannel\",\"device_id\":\"DEEP1\"}","message":{"type":")" +
         type + R"(","data":)" + data + "}}";
}

// A session without a connection and the handlers the run gives it, its
// subscription confirmed.
struct Agent {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::unique_ptr<client::DeviceContext> device;
  strandel::base::OneShot stop;
  strandel::base::OneShot winding;
  std::unique_ptr<client::Session> session;
  std::unique_ptr<client::DeviceSide> side;
  std::unique_ptr<client::PushState> pushState;
  std::unique_ptr<client::ShellCommands> shell;
  std::unique_ptr<client::CommandRouter> router;

  explicit Agent(const std::string& deviceType) {
    auto cfg = std::make_shared<strandel::config::Config>();
    cfg->AP.SerialNumber = "DEEP1";
    cfg->AP.MACAddress = "aa:bb:cc:00:11:22";
    cfg->AP.DeviceType = deviceType;
    client::DeviceOptions options;
    options.logSink = [lines = lines, mu = mu](std::string_view line) {
      std::lock_guard lock(*mu);
      lines->emplace_back(line);
    };
    device = std::make_unique<client::DeviceContext>(cfg, options);
    session = std::make_unique<client::Session>(*device, client::Dialed{nullptr, "controller.test"}, stop);
    side = client::MakeDeviceSide(*device, winding, std::chrono::steady_clock::now());
    pushState = std::make_unique<client::PushState>(*session, *device, *side);
    shell = std::make_unique<client::ShellCommands>(*session, device->runner, cfg->AP.SerialNumber);
    router = std::make_unique<client::CommandRouter>(*session, *pushState, *shell);
    session->Receive(R"({"type":"welcome"})");
    std::thread opener([this] { EXPECT_TRUE(session->Open(*router).ok()); });
    while (session->Figures().protocolFrames == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    session->Receive(kDeepConfirm);
    opener.join();
  }
  ~Agent() { session->Close(); }
  std::string Log() {
    std::lock_guard lock(*mu);
    std::string all;
    for (const auto& l : *lines) all += l;
    return all;
  }
};

TEST(DeepFramesTest, DeepestAcceptedFramesAreHandledOnADeviceThreadStack) {
  // Levels inside "data" that make the frame exactly kMaxDepth deep.
  const unsigned inData = json::kMaxDepth - 3;
  struct Case {
    const char* name;
    std::string deviceType;
    std::string type;
    std::string data;    // the data object of the deepest accepted frame
    std::string logged;  // a line that shows the command was handled
    size_t batches;      // configuration_diff batches queued
  };
  const Case cases[] = {
      {"push_state on a switch: the whole data is the configuration", "switch", "push_state",
       R"({"ports":{"lan1":)" + Nested(inData - 1) + "}}", "📋 Configuration received from Vexlo", 1},
      {"push_state on an access point: its configuration object", "access_point", "push_state",
       R"({"configuration":)" + Nested(inData) + "}", "📋 Configuration received from Vexlo", 1},
      {"led_control, logged with its data", "access_point", "led_control", Nested(inData + 1),
       "Received led_control: map[k:map[k:", 0},
      {"mpsk_update", "access_point", "mpsk_update",
       R"({"ssid":"s","entries":[{"vlan-id":7,"x":)" + Nested(inData - 2) + "}]}",
       "Received mpsk_update (incremental) for SSID \"s\": 1 entries, 1 distinct vlan(s)", 0},
      {"unknown command", "access_point", "dance", Nested(inData + 1), "Unknown server command type: dance",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string deepest = Frame(c.type, c.data);
    // One more level, at the innermost value.
    std::string deeper = deepest;
    deeper.replace(deeper.find("\"v\""), 3, R"({"k":"v"})");
    ASSERT_TRUE(json::Parse(deepest).ok());
    ASSERT_FALSE(json::Parse(deeper).ok());

    Agent agent(c.deviceType);
    // The io thread parses a frame and the command worker handles it; both
    // run here, on one stack, so the figure covers either thread's share.
    const size_t used = strandel::testing::RunOnStack(kStack, [&] {
      auto msg = strandel::actioncable::ParseMessage(deepest);
      ASSERT_TRUE(msg.ok()) << msg.error().Message();
      auto cmd = strandel::actioncable::ParseServerCommand(*msg);
      ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
      agent.router->Handle(*cmd);
      agent.session->Receive(deeper);
    });
    std::cout << "[ stack    ] " << c.name << ": " << used << " of " << kStack << " bytes\n";
    const std::string log = agent.Log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(agent.session->Figures().dataFrames, c.batches);
    EXPECT_NE(log.find("Failed to parse message: unmarshal message: too deep"), std::string::npos) << log;
    if (kCheckBudget) {
      // The threads have frames of their own above these (the io thread's
      // event loop, the worker's job queue): a quarter is kept for them.
      EXPECT_LT(used, kStack * 3 / 4);
    }
  }
}

}  // namespace
