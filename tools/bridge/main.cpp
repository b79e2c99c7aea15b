// quillfen-bridge: the back end over HTTP on 127.0.0.1, for browser tests, development with the
// page's dev server and use on a machine without a display. Not part of the product.
//
//   quillfen-bridge [--port N] [--token T] [--ui DIR]
//
// Every API request must carry the header "X-Quillfen-Token: T" and a loopback Host, so that no
// web site open in the user's browser can drive it.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "bridge_shell.hpp"
#include "ipc_handler.hpp"
#include "runtime.hpp"

namespace {

using quillfen::bridge::BridgeShell;

struct Options {
  int port = 1421;
  std::string token;
  std::string ui_dir;
};

std::string random_token() {
  unsigned char bytes[16];
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  std::string token;
  char hex[3];
  for (unsigned char byte : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    token += hex;
  }
  return token;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (flag == "--port") {
      try {
        options.port = std::stoi(value);
      } catch (const std::exception&) {
        return false;
      }
    } else if (flag == "--token") {
      options.token = value;
    } else if (flag == "--ui") {
      options.ui_dir = value;
    } else {
      return false;
    }
  }
  if (options.token.empty()) options.token = random_token();
  return options.port > 0 && options.port < 65536;
}

// Compares in time independent of where the texts differ.
bool same_secret(const std::string& given, const std::string& expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  }
  return difference == 0;
}

bool is_loopback_host(const std::string& host, int port) {
  std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == name || host == name + suffix) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "usage: quillfen-bridge [--port N] [--token T] [--ui DIR]" << std::endl;
    return 2;
  }

  httplib::Server server;
  // Every long command and every event stream holds a connection thread.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  BridgeShell shell([&server] { server.stop(); });
  quillfen::Runtime runtime;
  quillfen::Dispatcher dispatcher(runtime, shell);

  server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
    if (request.path.rfind("/api/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    if (!is_loopback_host(request.get_header_value("Host"), options.port) ||
        !same_secret(request.get_header_value("X-Quillfen-Token"), options.token)) {
      response.status = 403;
      response.set_content("\"forbidden\"", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post(R"(/api/invoke/([^/]+))", [&](const httplib::Request& request,
                                            httplib::Response& response) {
    std::promise<quillfen::Answer> answer;
    auto future = answer.get_future();
    dispatcher.dispatch(request.matches[1], request.body, std::string(quillfen::kMainWindow),
                        [&answer](const quillfen::Answer& result) { answer.set_value(result); });
    quillfen::Answer result = future.get();
    if (result) {
      response.status = 200;
      response.set_content(result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                           "application/json");
    } else {
      response.status = 422;
      response.set_content(nlohmann::json(result.error())
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                           "application/json");
    }
  });

  server.Get("/api/events", [&](const httplib::Request&, httplib::Response& response) {
    auto stream = shell.open_stream();
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(
        "text/event-stream",
        [stream](std::size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            // Tells the page at once that the stream is open.
            constexpr std::string_view kOpened = ": open\n\n";
            return sink.write(kOpened.data(), kOpened.size());
          }
          std::unique_lock lock(stream->mutex);
          // A comment line now and then finds out when the page has gone away.
          stream->ready.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return !stream->pending.empty() || stream->closed; });
          if (stream->closed) return false;
          std::string text = stream->pending.empty() ? ": keep-alive\n\n" : "";
          while (!stream->pending.empty()) {
            text += stream->pending.front();
            stream->pending.pop_front();
          }
          lock.unlock();
          return sink.write(text.data(), text.size());
        },
        [&shell, stream](bool) { shell.close_stream(stream); });
  });

  // Test-only: the answer of the next picker, {"path": "..."} or {"cancel": true}.
  server.Post("/api/test/pick", [&](const httplib::Request& request, httplib::Response& response) {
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

  if (!options.ui_dir.empty() && !server.set_mount_point("/", options.ui_dir)) {
    std::cerr << "cannot serve the page from " << options.ui_dir << std::endl;
    return 2;
  }
  // httplib compresses a whole body with Brotli at its highest quality whenever the browser
  // accepts it, which takes seconds for the page's script on every load. A body handed over
  // through a provider of known length goes out as it is.
  server.set_file_request_handler([](const httplib::Request&, httplib::Response& response) {
    auto body = std::make_shared<std::string>(std::move(response.body));
    std::string type = response.get_header_value("Content-Type");
    response.body.clear();
    response.headers.erase("Content-Type");
    response.set_content_provider(
        body->size(), type.c_str(),
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, length);
        });
  });

  if (!server.bind_to_port("127.0.0.1", options.port)) {
    std::cerr << "cannot listen on 127.0.0.1:" << options.port << std::endl;
    return 1;
  }
  // The page takes the token from the address it was opened with.
  std::cout << "Quillfen bridge: open http://127.0.0.1:" << options.port
            << "/?token=" << options.token << std::endl;
  server.listen_after_bind();
  shell.close_all_streams();
  return 0;
}
