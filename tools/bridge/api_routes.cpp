/*
 * Translates HTTP bodies into calls on the dispatcher, the shell's pick queue and the tray
 * handler, and their results into JSON. Each handler blocks its thread until the work is done, so
 * a response means that the effect has happened. A test has to queue a pick before it invokes the
 * command that opens the picker, because an empty queue counts as a cancel.
 */
#include "api_routes.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillfen::bridge {

void add_api_routes(Routes& routes, Dispatcher& dispatcher, BridgeShell& shell,
                    QuickBackupState& state) {
  routes.Post(R"(/api/invoke/([^/]+))", [&dispatcher](const httplib::Request& request,
                                                      httplib::Response& response) {
    // The callback refers to this local promise, so the handler must not return before the answer
    // arrives; get() below ensures that, on whichever thread the callback runs.
    std::promise<Answer> answer;
    auto future = answer.get_future();
    dispatcher.dispatch(request.matches[1], request.body, std::string(kMainWindow),
                        [&answer](const Answer& result) { answer.set_value(result); });
    Answer result = future.get();
    if (result) {
      response.status = 200;
      // With the replace handler, bytes that are not UTF-8 become U+FFFD; by default dump() would
      // throw on them.
      response.set_content(result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                           "application/json");
    } else {
      response.status = 422;
      response.set_content(nlohmann::json(result.error())
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                           "application/json");
    }
  });

  // Test-only: the answer of the next picker, {"path": "..."} or {"cancel": true}.
  routes.Post(
      "/api/test/pick", [&shell](const httplib::Request& request, httplib::Response& response) {
        // With exceptions off, malformed text gives a discarded value that is not an object, so it
        // ends in the 400 branch.
        nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_object() && body.contains("path") && body["path"].is_string()) {
          shell.queue_pick(body["path"].get<std::string>());
        } else if (body.is_object() && body.value("cancel", false) == true) {
          shell.queue_pick(std::nullopt);
        } else {
          response.status = 400;
          response.set_content("\"expected {\\\"path\\\": text} or {\\\"cancel\\\": true}\"",
                               "application/json");
          return;
        }
        response.set_content("null", "application/json");
      });

  // One tray event at a time, as on the event loop of a desktop shell.
  auto tray_loop = std::make_shared<std::mutex>();
  // Test-only: a tray event, {"menu": "<identifier>"} or {"click": "left" | "right" | "double"};
  // answered when the handler has finished, as the tray's event loop would wait for it.
  routes.Post("/api/test/tray", [&state, &shell, tray_loop](const httplib::Request& request,
                                                            httplib::Response& response) {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    // Stays empty for a malformed body and for an unknown click name alike, and both get the 400
    // below.
    std::optional<TrayEvent> event;
    if (body.is_object() && body.contains("menu") && body["menu"].is_string()) {
      event = {TrayEvent::Kind::MenuItem, body["menu"].get<std::string>()};
    } else if (body.is_object() && body.contains("click") && body["click"].is_string()) {
      const std::string click = body["click"].get<std::string>();
      if (click == "left") event = {TrayEvent::Kind::LeftClick, {}};
      if (click == "right") event = {TrayEvent::Kind::RightClick, {}};
      if (click == "double") event = {TrayEvent::Kind::DoubleClick, {}};
    }
    if (!event) {
      response.status = 400;
      response.set_content("\"expected {\\\"menu\\\": text} or {\\\"click\\\": \\\"left\\\"}\"",
                           "application/json");
      return;
    }
    // The handlers share ownership of the mutex, since they run long after add_api_routes() has
    // returned.
    std::lock_guard lock(*tray_loop);
    tray_event_handler(*event, state, shell);
    response.set_content("null", "application/json");
  });
}

}  // namespace quillfen::bridge
