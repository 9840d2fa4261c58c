#include "actioncable/actioncable.h"

#include <gtest/gtest.h>

#include <vector>

namespace strandel::actioncable {
namespace {

constexpr std::string_view kIdABC123 =
    R"({"identifier":"{\"channel\":\"InfraCommandChannel\",\"device_id\":\"ABC123\"}",)";

json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

std::string Frame(const Result<Message>& m) {
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? Serialize(*m) : "";
}

// Frames a real ActionCable server accepted, byte for byte.
TEST(BuildersTest, FramesMatchWhatTheServerAccepted) {
  EXPECT_EQ(Serialize(ChannelIdentifier{"InfraCommandChannel", "ABC123"}),
            R"({"channel":"InfraCommandChannel","device_id":"ABC123"})");

  EXPECT_EQ(Frame(NewSubscribeMessage(kChannelName, "ABC123")),
            std::string(kIdABC123) + R"("command":"subscribe"})");
  EXPECT_EQ(Frame(NewUnsubscribeMessage(kChannelName, "ABC123")),
            std::string(kIdABC123) + R"("command":"unsubscribe"})");

  // Inserted out of order on purpose: items are mappings, written sorted.
  json::Object item;
  item["output"] = "eJwrLSjJzE1VMDFSsEkqslNQU1AqLM0vSU1RUji88vAKhUdzJnPlZOalKhhxAQA4dg77";
  item["shell"] = "sh";
  item["exit_code"] = 0;
  item["command"] = "rig_telemetry";
  std::vector<json::Value> items{json::Value(std::move(item))};
  EXPECT_EQ(
      Frame(NewBatchIngestMessage(kChannelName, "ABC123", items)),
      std::string(kIdABC123) +
          R"("data":"{\"action\":\"batch_ingest\",\"batch_data\":[{\"command\":\"rig_telemetry\",\"exit_code\":0,\"output\":\"eJwrLSjJzE1VMDFSsEkqslNQU1AqLM0vSU1RUji88vAKhUdzJnPlZOalKhhxAQA4dg77\",\"shell\":\"sh\"}]}","command":"message"})");

  EXPECT_EQ(
      Frame(NewShellCommandOutput(kChannelName, "ABC123", "echo hi", "u1", "hi\n", 0)),
      std::string(kIdABC123) +
          R"("data":"{\"action\":\"shell_command_output\",\"command\":\"echo hi\",\"exit_code\":0,\"output\":\"hi\\n\",\"shell\":\"sh\",\"uuid\":\"u1\"}","command":"message"})");
}

TEST(BuildersTest, SerialWithQuoteAndBackslashIsEscapedTwice) {
  auto m = NewSubscribeMessage(kChannelName, R"(A"B\C)");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Identifier, R"({"channel":"InfraCommandChannel","device_id":"A\"B\\C"})");
  EXPECT_EQ(
      Serialize(*m),
      R"({"identifier":"{\"channel\":\"InfraCommandChannel\",\"device_id\":\"A\\\"B\\\\C\"}","command":"subscribe"})");
}

TEST(BuildersTest, ItemOutputWithHtmlCharactersIsEscapedInPayloadAndFrame) {
  std::vector<json::Value> items{ParseOrDie(R"({"command":"c","exit_code":1,"output":"a<b","shell":"sh"})")};
  auto m = NewBatchIngestMessage(kChannelName, "S", items);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(
      m->Data,
      R"({"action":"batch_ingest","batch_data":[{"command":"c","exit_code":1,"output":"a\u003cb","shell":"sh"}]})");
  EXPECT_NE(Serialize(*m).find(R"(\"output\":\"a\\u003cb\")"), std::string::npos) << Serialize(*m);
}

TEST(BuildersTest, BatchKeepsItemOrderAndNestedRecordOrder) {
  std::vector<json::Value> items{
      ParseOrDie(R"({"z":{"b":1,"a":2.5},"a":[{"y":null,"x":true}]})"),
      ParseOrDie(R"({"command":"second"})"),
  };
  auto m = NewBatchIngestMessage(kChannelName, "S", items);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(
      m->Data,
      R"({"action":"batch_ingest","batch_data":[{"a":[{"y":null,"x":true}],"z":{"b":1,"a":2.5}},{"command":"second"}]})");

  auto empty = NewBatchIngestMessage(kChannelName, "S", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Data, R"({"action":"batch_ingest","batch_data":[]})");
}

TEST(BuildersTest, ShellOutputWithoutUuidAndNegativeExitCode) {
  auto m = NewShellCommandOutput(kChannelName, "S", "sleep 99", "", "\xff<\xe2\x80\xa8", -1);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Command, "message");
  EXPECT_EQ(
      m->Data,
      R"({"action":"shell_command_output","command":"sleep 99","exit_code":-1,"output":"\ufffd\u003c\u2028","shell":"sh","uuid":""})");
}

TEST(SerializeTest, WritesOnlyNonEmptyFieldsInDeclaredOrder) {
  Message m;
  EXPECT_EQ(Serialize(m), "{}");
  m.Command = "c";
  m.Type = "t";
  m.Msg = " { \"b\" : [1, 2.50, \"<\"] } ";
  m.Data = "d";
  m.Identifier = "i";
  EXPECT_EQ(Serialize(m),
            R"({"type":"t","identifier":"i","data":"d","message":{"b":[1,2.5,"\u003c"]},"command":"c"})");
}

TEST(SerializeTest, ServerCommandFrameRoundTripsToTheServersBytes) {
  const std::string frame =
      R"({"identifier":"{\"channel\":\"InfraCommandChannel\",\"device_id\":\"ABC123\"}","message":{"type":"run_shell_command","data":{"command":"echo hi \u003c\u0026\u003e 'x'","uuid":"u-42","timeout":3,"ratio":0.5}}})";
  auto m = ParseMessage(frame);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(Serialize(*m), frame);

  auto cmd = ParseServerCommand(*m);
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(
      Serialize(*cmd),
      R"({"type":"run_shell_command","data":{"command":"echo hi \u003c\u0026\u003e 'x'","ratio":0.5,"timeout":3,"uuid":"u-42"}})");
  EXPECT_EQ(Serialize(ServerCommand{"reboot", {}, false}), R"({"type":"reboot","data":null})");
}

struct ParseCase {
  const char* name;
  std::string frame;
  Message want;         // when wantErr is empty
  std::string wantErr;  // prefix of the error text
};

class ParseMessageTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMessageTest, Parses) {
  const auto& c = GetParam();
  auto m = ParseMessage(c.frame);
  if (!c.wantErr.empty()) {
    ASSERT_FALSE(m.ok()) << Serialize(*m);
    EXPECT_EQ(m.error().Message().rfind(c.wantErr, 0), 0u) << m.error().Message();
    EXPECT_NE(m.error().Cause(), nullptr);
    return;
  }
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Type, c.want.Type);
  EXPECT_EQ(m->Identifier, c.want.Identifier);
  EXPECT_EQ(m->Data, c.want.Data);
  EXPECT_EQ(m->Msg, c.want.Msg);
  EXPECT_EQ(m->Command, c.want.Command);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ParseMessageTest,
    ::testing::Values(
        ParseCase{"welcome", R"({"type":"welcome"})", {"welcome", "", "", "", ""}, ""},
        ParseCase{"empty_object", "{}", {}, ""}, ParseCase{"null_document", "null", {}, ""},
        ParseCase{"ping", R"({"type":"ping","message":1797301432})", {"ping", "", "", "1797301432", ""}, ""},
        ParseCase{
            "confirm",
            R"({"identifier":"{\"channel\":\"InfraCommandChannel\",\"device_id\":\"ABC123\"}","type":"confirm_subscription"})",
            {"confirm_subscription", R"({"channel":"InfraCommandChannel","device_id":"ABC123"})", "", "", ""},
            ""},
        ParseCase{"disconnect_extra_keys_ignored",
                  R"({"type":"disconnect","reason":"server_restart","reconnect":true})",
                  {"disconnect", "", "", "", ""},
                  ""},
        ParseCase{"keys_any_case",
                  R"({"TYPE":"x","Identifier":"i","DaTa":"d","COMMAND":"c","Message":[1]})",
                  {"x", "i", "d", "[1]", "c"},
                  ""},
        ParseCase{"message_kept_verbatim",
                  "{\"message\" : { \"a\" :\t1.50 , \"s\":\"<\\u0041}\" } }",
                  {"", "", "", "{ \"a\" :\t1.50 , \"s\":\"<\\u0041}\" }", ""},
                  ""},
        ParseCase{"message_null_kept", R"({"message":null})", {"", "", "", "null", ""}, ""},
        ParseCase{
            "last_message_wins", R"({"message":{"x":1},"MESSAGE":"two"})", {"", "", "", R"("two")", ""}, ""},
        ParseCase{
            "escaped_key", R"({"messag\u0065":[[]],"t\u0079pe":"ping"})", {"ping", "", "", "[[]]", ""}, ""},
        ParseCase{"null_string_fields", R"({"type":null,"command":null})", {}, ""},
        ParseCase{"numeric_type", R"({"type":1})", {}, "unmarshal message: "},
        ParseCase{"object_data", R"({"data":{"action":"batch_ingest"}})", {}, "unmarshal message: "},
        ParseCase{
            "wrong_type_under_other_case", R"({"type":"ping","Type":false})", {}, "unmarshal message: "},
        ParseCase{"array_document", "[]", {}, "unmarshal message: "},
        ParseCase{"not_json", "{\"type\":", {}, "unmarshal message: "},
        ParseCase{"empty_input", "", {}, "unmarshal message: "},
        ParseCase{"trailing_garbage", R"({"type":"welcome"} x)", {}, "unmarshal message: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseServerCommandTest, CommandFrameWithoutTypeDecodesNumbersAsDoubles) {
  auto m = ParseMessage(
      R"({"identifier":"i","message":{"type":"push_state","data":{"n":3,"big":18446744073709551615,"list":[1,{"k":-2}]}}})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(m->Type.empty());
  auto cmd = ParseServerCommand(*m);
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(cmd->Type, "push_state");
  EXPECT_TRUE(cmd->hasData);
  ASSERT_TRUE(cmd->Data.at("n").is_double());
  EXPECT_EQ(cmd->Data.at("n").get_double(), 3.0);
  EXPECT_TRUE(cmd->Data.at("big").is_double());
  EXPECT_TRUE(cmd->Data.at("list").get_array()[0].is_double());
  EXPECT_EQ(cmd->Data.at("list").get_array()[1].get_object().at("k").get_double(), -2.0);

  m->Msg = R"({"type":"x","data":{"max":1.7976931348623157e308,"tiny":1e-400}})";
  cmd = ParseServerCommand(*m);
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(cmd->Data.at("max").get_double(), 1.7976931348623157e308);
  EXPECT_EQ(cmd->Data.at("tiny").get_double(), 0.0);
}

TEST(ParseServerCommandTest, Outcomes) {
  struct Case {
    const char* msg;
    const char* wantErr;  // exact text, or prefix ending in ": "
    const char* wantType;
    bool wantData;
  };
  const Case cases[] = {
      {"", "message field is empty", "", false},
      {"1797301432", "unmarshal server command: ", "", false},
      {R"("text")", "unmarshal server command: ", "", false},
      {"null", nullptr, "", false},
      {"{}", nullptr, "", false},
      {R"({"type":"reboot"})", nullptr, "reboot", false},
      {R"({"type":"x","data":null})", nullptr, "x", false},
      {R"({"Type":"x","DATA":{}})", nullptr, "x", true},
      {R"({"type":5})", "unmarshal server command: ", "", false},
      {R"({"type":"x","data":[]})", "unmarshal server command: ", "", false},
      {R"({"type":"x","data":"{}"})", "unmarshal server command: ", "", false},
      {"{bad", "unmarshal server command: ", "", false},
      {R"({"type":"x","data":{"n":[1e400]}})", "unmarshal server command: ", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    Message m;
    m.Msg = c.msg;
    auto cmd = ParseServerCommand(m);
    if (c.wantErr != nullptr) {
      ASSERT_FALSE(cmd.ok());
      EXPECT_EQ(cmd.error().Message().rfind(c.wantErr, 0), 0u) << cmd.error().Message();
      if (std::string_view(c.wantErr).ends_with(": ")) {
        EXPECT_GT(cmd.error().Message().size(), std::string_view(c.wantErr).size());
        EXPECT_NE(cmd.error().Cause(), nullptr);
      } else {
        EXPECT_EQ(cmd.error().Message(), c.wantErr);
      }
      continue;
    }
    ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
    EXPECT_EQ(cmd->Type, c.wantType);
    EXPECT_EQ(cmd->hasData, c.wantData);
    EXPECT_TRUE(cmd->Data.empty());
  }
}

TEST(ParseServerCommandTest, PingMessageIsNotACommand) {
  auto m = ParseMessage(R"({"type":"ping","message":1797301432})");
  ASSERT_TRUE(m.ok());
  auto cmd = ParseServerCommand(*m);
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().Message().rfind("unmarshal server command: ", 0), 0u) << cmd.error().Message();
}

// The quick ping check must answer exactly as a full parse would, for the
// controller's own form and for everything near it.
TEST(IsPingTest, AgreesWithTheParser) {
  const std::string_view frames[] = {
      R"({"type":"ping","message":1797301432})",
      R"({"type":"ping","message":0})",
      R"({"type":"ping","message":0123})",
      R"({"type":"ping","message":})",
      R"({"type":"ping","message":12a})",
      R"({"type":"ping","message":123456789012345678901234})",
      R"({"type":"ping","message":1797301432,"type":"welcome"})",
      R"({"type":"ping","message":1797301432}})",
      R"({"message":1797301432,"type":"ping"})",
      R"({"TYPE":"ping"})",
      R"({ "type": "ping", "message": 1 })",
      R"({"type":"pong","message":1797301432})",
      R"({"type":"welcome"})",
      R"({"type":"ping","message":1797301432)",
      "null",
      "",
  };
  for (std::string_view f : frames) {
    auto parsed = ParseMessage(f);
    const bool want = parsed.ok() && parsed->Type == kTypePing;
    EXPECT_EQ(IsPing(f), want) << f;
  }
}

}  // namespace
}  // namespace strandel::actioncable
