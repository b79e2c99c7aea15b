// quillfen-bridge: the back end over HTTP on 127.0.0.1, for browser tests, development with the
// page's dev server and use on a machine without a display. Not part of the product.
//
//   quillfen-bridge [--port N] [--token T] [--ui DIR] [--timer-tick-ms N]
//
// The bridge runs as the program's tray mode: the quick actions' game and the automatic backup
// work, and a test endpoint stands in for the tray icon and its menu. --timer-tick-ms shortens
// the automatic backup's minute for tests.
//
// Every API request must carry the header "X-Quillfen-Token: T" and a loopback Host, so that no
// web site open in the user's browser can drive it (access.hpp); front.hpp bounds what a client
// can cost; api_routes.hpp holds the routes themselves.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api_routes.hpp"
#include "bridge_shell.hpp"
#include "core/backup.hpp"
#include "core/config.hpp"
#include "core/ipc_handler.hpp"
#include "core/play_session.hpp"
#include "core/tray.hpp"
#include "front.hpp"
#include "util/log_file.hpp"
#include "util/runtime.hpp"

namespace {

using quillfen::bridge::BridgeShell;

struct Options {
  int port = 1421;
  std::string token;
  std::string ui_dir;
  long timer_tick_ms = quillfen::AutoBackupTimer::kTick.count();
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
    } else if (flag == "--timer-tick-ms") {
      try {
        options.timer_tick_ms = std::stol(value);
      } catch (const std::exception&) {
        return false;
      }
    } else {
      return false;
    }
  }
  if (options.token.empty()) options.token = random_token();
  return options.port > 0 && options.port < 65536 && options.timer_tick_ms > 0;
}

// Every connection is a descriptor, and hundreds may be open at once.
void raise_open_file_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::system_clock::now();
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "usage: quillfen-bridge [--port N] [--token T] [--ui DIR] [--timer-tick-ms N]"
              << std::endl;
    return 2;
  }

  raise_open_file_limit();
  // Before any thread starts that might write a line.
  quillfen::start_log(quillfen::kLogFileName);
  quillfen::copy_standard_streams_to_log();
  // As at the program's start: the configuration holds the WebDAV password.
  if (auto restricted = quillfen::restrict_config_mode(); !restricted) {
    std::cerr << "cannot make the configuration file owner-only: " << restricted.error().display()
              << std::endl;
  }
  quillfen::bridge::Routes routes;
  quillfen::bridge::Front front(routes, quillfen::bridge::Access(options.port, options.token));
  BridgeShell shell([&front] { front.stop(); },
                    [&front](std::string text) { front.publish(std::move(text)); });
  quillfen::QuickBackupState state;
  quillfen::Runtime runtime;
  quillfen::Dispatcher dispatcher(runtime, shell, state);
  // What a killed run left behind is tidied beside the first requests, not before them.
  runtime.spawn([started, &shell] {
    quillfen::clean_up_after_earlier_runs(started);
    quillfen::settle_missed_plays(shell);
  });

  quillfen::bridge::add_api_routes(routes, dispatcher, shell, state);

  if (!options.ui_dir.empty() && !routes.set_mount_point("/", options.ui_dir)) {
    std::cerr << "cannot serve the page from " << options.ui_dir << std::endl;
    return 2;
  }
  // Started before anyone can connect: its start notification reaches no stream that a test
  // opened to watch something else.
  quillfen::AutoBackupTimer timer(state, shell, std::chrono::milliseconds(options.timer_tick_ms));
  if (!front.listen(options.port)) {
    std::cerr << "cannot listen on 127.0.0.1:" << options.port << std::endl;
    return 1;
  }
  // The page takes the token from the address it was opened with.
  // Past the streams that the log copies: the token must never reach the log. std::cout is
  // synchronised with stdio, so the line keeps its place among the others.
  std::printf("Quillfen bridge: open http://127.0.0.1:%d/?token=%s\n", options.port,
              options.token.c_str());
  std::fflush(stdout);
  front.run();
  return 0;
}
