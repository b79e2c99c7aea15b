// The bridge's HTTP routes below /api/: the command call (POST /api/invoke/<command>, answered
// 200 with the command's JSON result or 422 with its failure text) and the test-only stand-ins
// for the pickers (POST /api/test/pick) and the tray icon (POST /api/test/tray). Access checks and
// limits are the front's (front.hpp); the routes only see requests that passed them.
#pragma once

#include "bridge_shell.hpp"
#include "core/ipc_handler.hpp"
#include "core/tray.hpp"
#include "front.hpp"

namespace quillfen::bridge {

// Adds the routes to `routes`; every argument must outlive it.
void add_api_routes(Routes& routes, Dispatcher& dispatcher, BridgeShell& shell,
                    QuickBackupState& state);

}  // namespace quillfen::bridge
