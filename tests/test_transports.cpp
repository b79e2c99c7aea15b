// A call's arguments reach the dispatcher the same way through both transports: posted by the
// page to the window's message handler, and sent to the bridge over HTTP. One table of argument
// cases runs through both, and the answers must match each other and the expected one.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge_process.hpp"
#include "core/ipc_handler.hpp"
#include "desktop/web_page.hpp"
#include "fake_shell.hpp"
#include "util/runtime.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

// An answer as the page receives it from either transport.
struct PageAnswer {
  bool ok = false;
  nlohmann::json value;

  bool operator==(const PageAnswer&) const = default;
};

// GoogleTest finds this operator through the type's namespace and prints with it, so a failed
// comparison shows "ok null" or the whole error text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const PageAnswer& answer) {
  return out << (answer.ok ? "ok " : "failed ") << answer.value.dump();
}

class Transports : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    // The client needs the bridge's port, so the bridge comes first. The client's read limit of 30
    // seconds equals the wait in through_window, so neither transport is given less time to
    // answer.
    bridge_.emplace(QUILLFEN_BRIDGE, kToken);
    client_.emplace("127.0.0.1", bridge_->port());
    client_->set_read_timeout(30, 0);
  }

  void TearDown() override {
    // Taken down in reverse: the client goes before the bridge it talks to, and both before the
    // base fixture cleans up.
    client_.reset();
    bridge_.reset();
    WorkDirTest::TearDown();
  }

  // The page's call as the web view delivers it: {id, name, args} read by the window, handed to
  // the dispatcher. Without `args` the member is left out, as JSON.stringify does for undefined.
  PageAnswer through_window(const std::string& command, const std::optional<std::string>& args) {
    // The arguments are pasted in as text, because parsing and dumping them would drop a repeated
    // member, rewrite 1e2 and shift the columns that the errors name. The command is not escaped,
    // so its name must hold no quotes or backslashes.
    std::string posted = R"({"id":1,"name":")" + command + '"';
    if (args) posted += R"(,"args":)" + *args;
    posted += '}';
    auto call = parse_page_call(posted);
    if (!call) return {false, "the window refused the call: " + call.error()};
    // Shared with the reply, which may come after a test that gave up waiting has ended.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    // The callback may run only once, since a second set_value on the same promise throws.
    dispatcher_.dispatch(call->name, call->args_json, "main",
                         [answered](const Answer& answer) { answered->set_value(answer); });
    if (future.wait_for(30s) != std::future_status::ready) return {false, "no answer"};
    Answer answer = future.get();
    if (!answer) return {false, answer.error()};
    return {true, nlohmann::json::parse(answer->dump())};
  }

  // The page's call as the bridge receives it: the arguments are the body.
  PageAnswer through_bridge(const std::string& command, const std::optional<std::string>& args) {
    // Missing arguments are sent as an empty body, the counterpart of leaving out the member in
    // through_window.
    auto response = client_->Post("/api/invoke/" + command, {{"X-Quillfen-Token", kToken}},
                                  args.value_or(""), "application/json");
    if (!response) return {false, "no answer"};
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing, so a plain-text answer with another status can still be reported below.
    nlohmann::json value = nlohmann::json::parse(response->body, nullptr, false);
    if (response->status == 200) return {true, value};
    // A 422 carries the command's own error as JSON. Other statuses become a text starting with
    // "status", which equals no expected answer in the table, so a refusal by the server itself
    // cannot pass for a command's failure.
    if (response->status == 422) return {false, value};
    return {false, "status " + std::to_string(response->status) + ": " + response->body};
  }

  static constexpr const char* kToken = "transport-token";
  std::optional<testing::BridgeProcess> bridge_;
  std::optional<httplib::Client> client_;
  testing::FakeShell shell_;
  QuickBackupState state_;
  Runtime runtime_;
  // Built from the three members above, so it must be declared after them. Members are destroyed
  // in reverse order, so it also goes before them.
  Dispatcher dispatcher_{runtime_, shell_, state_};
};

// A whole configuration whose automatic-sync interval is `interval`, as argument text.
std::string config_with_interval(const std::string& interval) {
  // Exactly 147 characters come before the interval, so it starts at column 148, the column in all
  // three u64 errors whatever the number's length; changing this text shifts it. Pasting it as
  // text allows numbers that no u64 can hold.
  return R"({"config": {"version": "1", "backup_path": "./save_data", "games": [], "settings": )"
         R"({"cloud_settings": {"always_sync": false, "auto_sync_interval": )" +
         interval + R"(, "backend": {"type": "Disabled"}}}}})";
}

TEST_F(Transports, ReadTheSameArgumentsWithTheSameAnswers) {
  const std::string game = R"({"name": "Hades", "save_paths": [], "game_path": null})";
  struct Case {
    const char* what;
    std::string command;
    // Absent arguments and the text "null" are different cases: local_config_check accepts the
    // first, while backup_all refuses the second as not being a map.
    std::optional<std::string> args;
    PageAnswer expected;
  };
  // Positions count from 1 within the argument text and point at the start of the offending value:
  // in {"game": 1, ...} the 1 is at column 10. Arguments are checked in the command's order, so
  // backup_save reports the missing game before the wrong describe. Arguments that are not a map
  // are refused as a whole, with no argument named.
  const Case cases[] = {
      {"no arguments at all", "local_config_check", std::nullopt, {true, nullptr}},
      {"members no command names are ignored",
       "local_config_check",
       R"({"unused": [1, {"a": 1}], "game": 5})",
       {true, nullptr}},
      {"a member given twice inside an argument",
       "add_game",
       R"({"game": {"name": "a", "name": "b", "save_paths": [], "game_path": null}})",
       {false,
        "invalid args `game` for command `add_game`: duplicate field `name` at line 1 column 32"}},
      {"an argument given twice: the first is read",
       "delete_game",
       R"({"game": 1, "game": )" + game + "}",
       {false,
        "invalid args `game` for command `delete_game`: invalid type: integer `1`, expected "
        "struct Game at line 1 column 10"}},
      {"a missing argument",
       "delete_backup",
       R"({"game": )" + game + "}",
       {false,
        "invalid args `date` for command `delete_backup`: command delete_backup missing required "
        "key date"}},
      {"an argument of the wrong type, after a missing one",
       "backup_save",
       R"({"describe": 5})",
       {false,
        "invalid args `game` for command `backup_save`: command backup_save missing required key "
        "game"}},
      {"an argument of the wrong type",
       "backup_save",
       R"({"game": )" + game + R"(, "describe": 5})",
       {false,
        "invalid args `describe` for command `backup_save`: invalid type: integer `5`, expected a "
        "string at line 1 column 78"}},
      {"a u64 beyond 64 bits",
       "set_config",
       config_with_interval("18446744073709551616"),
       {false,
        "invalid args `config` for command `set_config`: invalid type: floating point "
        "`18446744073709551616`, expected u64 at line 1 column 148"}},
      {"a negative u64",
       "set_config",
       config_with_interval("-1"),
       {false,
        "invalid args `config` for command `set_config`: invalid value: integer `-1`, expected u64 "
        "at line 1 column 148"}},
      {"a u64 written with an exponent",
       "set_config",
       config_with_interval("1e2"),
       {false,
        "invalid args `config` for command `set_config`: invalid type: floating point `1e2`, "
        "expected u64 at line 1 column 148"}},
      {"positions count the lines of the arguments",
       "delete_backup",
       "{\n  \"game\": " + game + ",\n  \"date\": false\n}",
       {false,
        "invalid args `date` for command `delete_backup`: invalid type: boolean `false`, expected "
        "a string at line 3 column 11"}},
      {"arguments that are a list",
       "add_game",
       "[]",
       {false,
        "invalid args for command `add_game`: invalid type: sequence, expected a map at line 1 "
        "column 1"}},
      {"arguments that are null",
       "backup_all",
       "null",
       {false,
        "invalid args for command `backup_all`: invalid type: null, expected a map at line 1 "
        "column 1"}},
      {"arguments that are text",
       "open_url",
       R"("https://example.com/")",
       {false,
        "invalid args for command `open_url`: invalid type: string \"https://example.com/\", "
        "expected a map at line 1 column 1"}},
      {"an unknown command", "Add_game", R"({"game": 1})", {false, "command Add_game not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageAnswer window = through_window(c.command, c.args);
    PageAnswer bridge = through_bridge(c.command, c.args);
    // The first check tells whether the transports disagree, the second whether the window's
    // answer is wrong. Neither stops the loop, so one run shows the failures of all cases.
    EXPECT_EQ(window, bridge);
    EXPECT_EQ(window, c.expected);
  }
}

}  // namespace
}  // namespace quillfen
