#!/usr/bin/env bash
# How long the desktop program takes to become usable, under a virtual display (Xvfb), as CI and
# the development machine run it: from the start of the process to the window's map, to the first
# paint of the side bar, and to the side bar drawn for good from the loaded configuration (three
# games, so that it differs from the bare menu). Medians of RUNS (5) starts, each in a fresh data
# folder; the load average goes with the figures, since the machine is shared.
#
#   bench/startup.sh [PROGRAM]     (default build/quillfen)
#   FLOOR=1 bench/startup.sh       the same for bench/startup_floor.c, a bare WebKitGTK window
#                                  showing a page of one colour: what no page of ours can beat
#
# The moments come from bench/startup_probe.c, which watches the window's pixels; no timing code
# lives in the program. With STARTUP_PROBE_CHANGES=1 each start's log also has the wall clock at
# its start, to line up the moments anything else logs (kept in KEEP_LOGS=DIR when given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$root/build/quillfen}")
runs=${RUNS:-5}
source "$root/tests/desktop/virtual_display.sh"

probe="$work/startup_probe"
cc -O2 -Wall -Wextra -o "$probe" "$root/bench/startup_probe.c" -lX11
if [ "${FLOOR:-0}" = 1 ]; then
  program="$work/startup_floor"
  # shellcheck disable=SC2046
  cc -O2 -Wall -Wextra -o "$program" "$root/bench/startup_floor.c" \
    $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
fi
start_virtual_display
export HOME="$work/home" XDG_DATA_HOME="$work/xdg-data" XDG_CACHE_HOME="$work/xdg-cache"
mkdir -p "$HOME"

# The side bar's column of the 1280 x 720 window; the toasts on the right stay out of it.
side_bar=(0 0 200 720)
# Long enough for every transition of the page to end, even on a busy machine (the probe refuses
# a run whose side bar had not settled for a second by then).
settle_ms=${SETTLE_MS:-6000}

# A configuration as the page writes it, with three games added.
mkdir "$work/seed"
if [ "${FLOOR:-0}" = 1 ]; then
  echo '{}' >"$work/seed/Quillfen.config.json"
else
  (cd "$work/seed" && "$probe" Quillfen "${side_bar[@]}" 10000 "$program" >/dev/null)
fi
[ -f "$work/seed/Quillfen.config.json" ] || fail "the program wrote no configuration in 10 s"
[ "${FLOOR:-0}" = 1 ] || python3 - "$work/seed/Quillfen.config.json" <<'PY'
import json, sys
path = sys.argv[1]
config = json.load(open(path))
config["games"] = [{"name": name, "save_paths": [{"unit_type": "Folder", "path": f"/saves/{name}"}],
                    "game_path": None} for name in ("Celeste", "Hollow Knight", "Stardew Valley")]
open(path, "w").write(json.dumps(config, indent=2, ensure_ascii=False))
PY

results="$work/results.txt"
for run in $(seq "$runs"); do
  folder="$work/run$run"
  mkdir "$folder"
  cp "$work/seed/Quillfen.config.json" "$folder/"
  (cd "$folder" && "$probe" Quillfen "${side_bar[@]}" "$settle_ms" "$program") 2>"$work/run$run.log" |
    tee -a "$results" || fail "run $run: $(grep startup_probe "$work/run$run.log")"
done
[ -z "${KEEP_LOGS:-}" ] || cp "$work"/run*.log "$KEEP_LOGS/"

python3 - "$results" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import re, statistics, sys
rows = [dict((k, float(v)) for k, v in re.findall(r"(\w+)_ms=(\d+)", line)) for line in open(sys.argv[1])]
median = lambda key: statistics.median(row[key] for row in rows)
usable_after_map = statistics.median(row["usable"] - row["map"] for row in rows)
print(f"{len(rows)} starts, medians: window mapped {median('map') / 1000:.2f} s, side bar first painted"
      f" {median('first_paint') / 1000:.2f} s, usable {median('usable') / 1000:.2f} s"
      f" ({usable_after_map / 1000:.2f} s after the map); load average {sys.argv[2]}")
PY
