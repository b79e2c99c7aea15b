# Shared by the desktop tests (sourced): a work folder, a virtual display with a session bus, and
# helpers to start the program and find its window. Cleans up everything it started on exit.
#
# What the web view needs under a virtual display as root. Measured on Debian 12 with WebKitGTK
# 2.50: DISPLAY alone is enough here; the rest makes the run independent of the machine:
#   XDG_RUNTIME_DIR  a private, owner-only folder: GTK and WebKit put their sockets there and
#                    complain without one (root under CI has no login session).
#   a session bus    dbus-daemon --session: libnotify and GTK's portal and accessibility lookups
#                    talk to it; without one they print warnings and notifications fail.
#   NO_AT_BRIDGE=1   no accessibility bus is started for the test.
#   WEBKIT_DISABLE_COMPOSITING_MODE=1   Xvfb has no GPU; the web view draws without GL.
#   WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1   bubblewrap needs user namespaces, which containers
#                    often refuse; the pages shown are our own. Never set outside tests.

desktop_tests=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
work=$(mktemp -d)
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

start_virtual_display() {
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  unset WAYLAND_DISPLAY

  Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 4>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$work/display")"

  dbus-daemon --session --fork --print-address=5 --print-pid=6 5>"$work/bus" 6>"$work/bus.pid"
  pids+=("$(cat "$work/bus.pid")")
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
  export DBUS_SESSION_BUS_ADDRESS
}

# Starts `program` in folder $1, its output in $work/$2.log; its process id in app_pid.
app_pid=
start_app() {
  (cd "$1" && exec "$program") >"$work/$2.log" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
}
main_window() { xdotool search --onlyvisible --name '^Quillfen$' 2>/dev/null | awk 'NR == 1'; }
has_main_window() { [ -n "$(main_window)" ]; }
is_running() { kill -0 "$app_pid" 2>/dev/null; }
has_ended() { ! is_running; }
