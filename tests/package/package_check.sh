#!/usr/bin/env bash
# Checks the Debian package made by scripts/package.sh as a user would meet it, without touching
# the machine's own installation: dpkg installs it into a scratch root against a copy of the
# machine's package database, so its declared dependencies must be installed here.
#   - the desktop entry and the AppStream metainfo pass their validators; the metainfo's one
#     screenshot is a file the package ships (the project has no web site to serve it from);
#   - the metainfo names the MIT licence, the maintainer is "The Quillfen developers" with no
#     address, an emoji font is declared, the copyright file names our code and the page's npm
#     packages, every link of the installed guides leads to a file, and lintian is content;
#   - the program links only libraries of the packages it declares, and of what those pull in,
#     and apt resolves those from Debian's archive for a machine with nothing installed;
#   - the launcher keeps its data in $XDG_DATA_HOME/quillfen (~/.local/share/quillfen otherwise);
#   - started from its desktop entry under a virtual display, the window appears with the class
#     the entry names, the page creates the configuration in the data folder and nothing is
#     written anywhere else but caches in $XDG_CACHE_HOME; a second start hands over to the
#     running one;
#   - removing the package leaves the user's data as it was.
#
#   package_check.sh PATH_TO_DEB
set -euo pipefail

deb=$(realpath "$1")
tests=$(dirname "$(realpath "$0")")
source "$tests/../desktop/virtual_display.sh"

id=app.quillfen.Quillfen
root="$work/root"
admin="$work/dpkg"

# ---- Installation into a scratch root ------------------------------------------------------------

mkdir -p "$root" "$admin/updates" "$admin/info" "$admin/triggers"
cp /var/lib/dpkg/status "$admin/status"
touch "$admin/available"
# Without the machine's file lists (copying them makes dpkg rewrite and sync each one), dpkg warns
# once per installed package.
scratch_dpkg() {
  dpkg --admindir="$admin" --instdir="$root" "$@" 2>&1 | { grep -v "files list file for package" || true; }
}
scratch_dpkg -i "$deb" >"$work/install.log" 2>&1 || fail "dpkg could not install the package"
echo "ok: dpkg installs the package; every declared dependency is installed here"

program="$root/usr/libexec/quillfen/quillfen"
launcher="$root/usr/bin/quillfen"
entry="$root/usr/share/applications/$id.desktop"
metainfo="$root/usr/share/metainfo/$id.metainfo.xml"
for file in "$program" "$launcher"; do [ -x "$file" ] || fail "$file is not installed"; done
[ -f "$root/usr/libexec/quillfen/tray-icons/quillfen-tray.png" ] || fail "no tray icon beside the program"
[ -f "$root/usr/share/doc/quillfen/html/index.html" ] || fail "the guides are not installed"

# ---- Desktop entry and metainfo -------------------------------------------------------------------

desktop-file-validate "$entry" || fail "desktop-file-validate refuses $entry"
entry_key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(entry_key Exec)" = quillfen ] || fail "the entry does not run the launcher"
icon=$(entry_key Icon)
for size in 32x32 128x128 256x256; do
  file="$root/usr/share/icons/hicolor/$size/apps/$icon.png"
  [ "$(identify -format '%wx%h' "$file")" = "$size" ] || fail "no $size icon $icon in hicolor"
done
echo "ok: the desktop entry is valid and its icon is installed in three sizes"

# The validator wants a web address for a screenshot; ours is the file the package ships. That is
# the one finding allowed, and only for that file; anything but pedantic hints fails otherwise.
appstreamcli validate --no-net --format yaml "$metainfo" >"$work/appstream.yaml" || true
python3 - "$work/appstream.yaml" "$root" <<'EOF' || fail "appstreamcli finds fault with $metainfo"
import os, re, sys
text = open(sys.argv[1]).read()
if "Validator:" not in text:
    sys.exit(f"unreadable report:\n{text}")
shipped = 0
for issue in text.split("\n- tag: ")[1:]:
    tag = issue.split("\n")[0]
    severity = re.search(r"severity: (\S+)", issue).group(1)
    found = re.search(r"hint: (.*)", issue)
    hint = found.group(1) if found else ""
    if tag == "web-url-expected" and hint.startswith("file:///"):
        if not os.path.isfile(sys.argv[2] + hint[len("file://"):]):
            sys.exit(f"the screenshot {hint} is not in the package")
        shipped += 1
    elif severity != "pedantic":
        sys.exit(f"{severity}: {tag} {hint}\n{text}")
if shipped != 1:
    sys.exit(f"expected one shipped screenshot, found {shipped}\n{text}")
EOF
echo "ok: appstreamcli accepts the metainfo but for its shipped screenshot's file address"

# ---- Licence, maintainer, documentation and lintian ---------------------------------------------

doc="$root/usr/share/doc/quillfen"
[ "$(dpkg-deb -f "$deb" Maintainer)" = "The Quillfen developers" ] ||
  fail "the maintainer is not \"The Quillfen developers\" alone"
grep -q '<project_license>MIT</project_license>' "$metainfo" || fail "the metainfo names no MIT licence"
# The emoji of the page's texts need a colour emoji font, or they show as boxes.
dpkg-deb -f "$deb" Recommends Depends | grep -q 'fonts-noto-color-emoji' ||
  fail "no emoji font among the package's dependencies"
# The copyright file names our code and every npm package of the page's production dependencies
# (the ones the bundle took code from), and no development tool.
python3 - "$doc/copyright" "$tests/../../ui/package.json" <<'EOF' || fail "the copyright file is incomplete"
import json, re, sys
text = open(sys.argv[1]).read()
page = json.load(open(sys.argv[2]))
if not text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"):
    sys.exit("not in the machine-readable format")
paragraphs = text.split("\n\n")
ours = "Files: *\nCopyright: The Quillfen developers\nLicense: Expat\n"
if not any(p.startswith(ours) for p in paragraphs):
    sys.exit("our own code is not listed as the Quillfen developers' under the MIT (Expat) licence")
listed = {m.group(1) for m in re.finditer(r"^Comment: (\S+) \S+, bundled", text, re.M)}
missing = set(page["dependencies"]) - listed
tools = set(page["devDependencies"]) & listed
if missing or tools or len(listed) < 10:
    sys.exit(f"missing: {sorted(missing)}; tools listed: {sorted(tools)}; {len(listed)} packages")
for paragraph in paragraphs[2:]:
    if not re.search(r"^Copyright: \S", paragraph, re.M) or \
            not re.search(r"^License: \S+\n \S", paragraph, re.M):
        sys.exit("a paragraph without its copyright or licence text:\n" + paragraph[:300])
EOF
echo "ok: MIT in the metainfo, the maintainer without an address, an emoji font, and a copyright" \
  "file of our code and $(grep -c '^Files: ui/' "$doc/copyright") bundled npm packages"

# Every page of the installed guides leads somewhere that exists, the "back" link included.
python3 - "$doc" <<'EOF' || fail "a link of the installed guides leads nowhere"
import pathlib, re, sys
doc = pathlib.Path(sys.argv[1])
pages = sorted(doc.rglob("*.html"))
broken = []
for page in pages:
    for target in re.findall(r'(?:href|src)="([^"#?]+)', page.read_text()):
        if not re.match(r"[a-z]+:", target) and not (page.parent / target).resolve().is_file():
            broken.append(f"{page.relative_to(doc)} -> {target}")
if len(pages) < 4 or broken:
    sys.exit(f"{len(pages)} pages; broken: {broken}")
EOF
echo "ok: every link of the installed guides leads to a file of the package"

lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian finds fault with the package: $(grep -v 'root privileges' "$work/lintian.log")"
echo "ok: lintian finds no error or warning (the overrides are explained in the README)"

# ---- Declared dependencies against the libraries the program loads ---------------------------------

depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "dpkg-deb -I shows no Depends"
LC_ALL=C ldd "$program" >"$work/ldd.txt"
readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' >"$work/needed.txt"
python3 - "$depends" "$work/ldd.txt" "$work/needed.txt" <<'EOF' >"$work/libraries.log" 2>&1 ||
import os, re, subprocess, sys

def query(*args):
    return subprocess.run(["dpkg-query", *args], capture_output=True, text=True).stdout

def names(field):
    """Package names of a Depends field; of alternatives, the ones installed."""
    for group in filter(None, (g.strip() for g in field.split(","))):
        for alternative in group.split("|"):
            yield re.sub(r"[:\s(].*", "", alternative.strip())

installed, providers = {}, {}
for line in query("-W", "-f", "${Package}\t${Status}\t${Depends}, ${Pre-Depends}\t${Provides}\n").splitlines():
    package, status, depends, provides = line.split("\t")
    if status.endswith(" installed"):
        installed[package] = depends
        for virtual in names(provides):
            providers.setdefault(virtual, set()).add(package)

declared = set(names(sys.argv[1]))
closure, todo = set(), list(declared)
while todo:
    name = todo.pop()
    for package in ({name} if name in installed else providers.get(name, set())) - closure:
        closure.add(package)
        todo.extend(names(installed[package]))

faults = []
resolved = {}
for line in open(sys.argv[2]):
    if "not found" in line:
        faults.append(f"missing library: {line.strip()}")
    match = re.match(r"\s*(\S+) => (/\S+)", line)
    if match:
        resolved[match.group(1)] = match.group(2)

def spellings(path):
    """A library's path and its target, under either half of the merged /usr."""
    paths = {path, os.path.realpath(path)}
    return paths | {p[4:] if p.startswith("/usr/") else "/usr" + p for p in paths}

shipped_by = {}
every_spelling = set().union(*map(spellings, resolved.values()))
for line in query("-S", *sorted(every_spelling)).splitlines():
    if not line.startswith("diversion") and ": " in line:
        package, path = line.split(": ", 1)
        shipped_by[path] = package.split(":")[0]

def owner(path):
    for spelling in spellings(path):
        if spelling in shipped_by:
            return shipped_by[spelling]
    return "no package"

for library, path in resolved.items():
    package = owner(path)
    if package not in closure and package != "libc6":
        faults.append(f"{library} comes from {package}, which no declared package brings")
for library in open(sys.argv[3]).read().split():
    package = owner(resolved[library])
    if package not in declared:
        faults.append(f"the program links {library} of {package} without declaring it")
print(f"{len(resolved)} libraries, {len(closure)} packages in the declared closure")
if faults:
    sys.exit("\n".join(faults))
EOF
  fail "the declared dependencies do not cover the program: $(cat "$work/libraries.log")"
echo "ok: $(cat "$work/libraries.log"); each linked library's package is declared"

# What apt would do on a machine with nothing installed: every dependency must resolve from
# Debian's archive (the package lists that scripts/setup.sh fetched).
: >"$work/empty-status"
apt-get install --simulate -o Dir::State::status="$work/empty-status" -o Debug::NoLocking=1 \
  "$deb" >"$work/apt.log" 2>&1 || fail "apt cannot install the package on an empty machine"
grep -q '^Inst quillfen ' "$work/apt.log" || fail "apt would not install the package"
echo "ok: on an empty machine apt would install it with $(grep -c '^Inst ' "$work/apt.log") packages"

# ---- The launcher's data folder --------------------------------------------------------------------

# Without a display the program stops at once; the launcher has made the data folder by then.
# Cases: XDG_DATA_HOME as given, and its fallback when unset or relative.
home="$work/home"
mkdir -p "$home"
while read -r expected setting; do
  rm -rf "$home" "$work/xdg"
  mkdir "$home"
  set +e
  env -u DISPLAY -u WAYLAND_DISPLAY $setting HOME="$home" "$launcher" >"$work/nodisplay.log" 2>&1
  status=$?
  set -e
  [ "$status" -ne 0 ] || fail "the program started without a display ($setting)"
  expected=${expected/#HOME/$home}
  expected=${expected/#WORK/$work}
  [ -d "$expected" ] || fail "with $setting the data folder $expected was not made"
  [ "$(stat -c %a "$expected")" = 700 ] || fail "the data folder $expected is not owner-only"
  # Nothing but the log, which says why the window did not open.
  [ "$(ls -A "$expected")" = Quillfen.log ] || fail "the program wrote into $expected without starting"
  grep -q "cannot open the display" "$expected/Quillfen.log" || fail "the log does not say why it ended"
  [ "$(stat -c %a "$expected/Quillfen.log")" = 600 ] || fail "the log is not owner-only"
done <<EOF
WORK/xdg/quillfen             XDG_DATA_HOME=$work/xdg
HOME/.local/share/quillfen    -u XDG_DATA_HOME
HOME/.local/share/quillfen    XDG_DATA_HOME=relative/folder
EOF
# The launcher passes its arguments on: the program's command line, without a display.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" "$launcher" --help >"$work/help.log" 2>&1
help_status=$?
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" "$launcher" frobnicate >"$work/usage.log" 2>&1
usage_status=$?
set -e
[ "$help_status" -eq 0 ] && grep -q "play GAME \[-- COMMAND" "$work/help.log" ||
  fail "the launcher did not pass --help on (status $help_status)"
[ "$usage_status" -eq 2 ] && grep -q 'unknown command "frobnicate"' "$work/usage.log" ||
  fail "an unknown command did not end with status 2 (status $usage_status)"
echo "ok: the launcher makes the owner-only data folder from XDG_DATA_HOME or HOME, and passes its arguments on"

# ---- Started from the menu --------------------------------------------------------------------------

start_virtual_display
rm -rf "$home" "$work/xdg"
mkdir -p "$home" "$work/xdg" "$work/elsewhere"
# What a user already has in the data folder's parent stays as it is.
echo "another program's data" >"$work/xdg/other.txt"
# The web view (and the graphics library under it) keep disposable caches in the user's cache
# folder, as desktop programs do; here that folder lies outside HOME, so HOME itself must stay
# exactly as it was.
export HOME="$home" XDG_DATA_HOME="$work/xdg" XDG_CACHE_HOME="$work/cache"
unset XDG_CONFIG_HOME XDG_STATE_HOME
snapshot() { (cd "$1" && find . -printf '%y %p %s %T@\n' | sort); }
snapshot "$home" >"$work/home.before"
# Beside the data folder: its parent gains the folder, and nothing else changes.
beside_data() { snapshot "$work/xdg" | grep -v -e '^d \. ' -e '^. \./quillfen'; }
beside_data >"$work/xdg.before"
data="$work/xdg/quillfen"

# The program is not a child of this script (the menu's launcher starts it), so it is found by its
# window, and counted by what it runs.
program_file=$(realpath "$program")
is_running() { [ -d "/proc/$app_pid" ] && ! grep -q '^State:.*zombie' "/proc/$app_pid/status"; }
runs_of_program() {
  local process
  for process in /proc/[0-9]*; do
    [ "$(readlink "$process/exe" 2>/dev/null)" != "$program_file" ] || echo "${process#/proc/}"
  done | wc -l
}

# As a menu does: the entry's Exec found on PATH, from a folder that is not the data folder.
(cd "$work/elsewhere" && PATH="$root/usr/bin:$PATH" gio launch "$entry") >"$work/menu.log" 2>&1 ||
  fail "gio could not launch the desktop entry"
wait_for 60 has_main_window || fail "no window titled Quillfen after starting from the entry"
window=$(main_window)
app_pid=$(xprop -id "$window" _NET_WM_PID | awk '{print $3}')
pids+=("$app_pid")
[ "$(readlink "/proc/$app_pid/exe")" = "$program_file" ] ||
  fail "the window is not the installed program's"
[ "$(readlink "/proc/$app_pid/cwd")" = "$(realpath "$data")" ] || fail "the program does not run in $data"
wm_class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)"/\1/p')
[ "$wm_class" = "$(entry_key StartupWMClass)" ] ||
  fail "the window's class $wm_class is not the entry's StartupWMClass"
echo "ok: from its desktop entry the installed program shows its window, class $wm_class"
wait_for 60 test -f "$data/Quillfen.config.json" || fail "no configuration file in $data"
echo "ok: the page created the configuration in $data"
wait_for 30 test -d "$data/webkit/localstorage" || fail "the web view's storage is not in $data/webkit"
for entry in localstorage storage mediakeys hsts-storage.sqlite; do
  [ ! -e "$data/$entry" ] || fail "the web view's $entry lies among the data folder's files"
done
[ -d "$XDG_CACHE_HOME/quillfen/WebKitCache" ] || fail "the web view's cache is not in \$XDG_CACHE_HOME/quillfen"
echo "ok: the web view's storage is in $data/webkit, its cache in \$XDG_CACHE_HOME/quillfen"

set +e
(cd "$work/elsewhere" && PATH="$root/usr/bin:$PATH" timeout 60 quillfen) >"$work/again.log" 2>&1
status=$?
set -e
[ "$status" -eq 0 ] || fail "a second start ended with status $status"
is_running || fail "a second start ended the running program"
[ "$(xdotool search --onlyvisible --name '^Quillfen$' | wc -l)" -eq 1 ] || fail "a second window opened"
[ "$(runs_of_program)" -eq 1 ] || fail "a second program runs beside the first"
echo "ok: a second start hands over to the running program and exits 0"

"$tests/../desktop/close_window.py" "$window"
wait_for 15 has_ended || fail "closing the window did not end the program"
snapshot "$home" | diff "$work/home.before" - >"$work/home.diff" ||
  fail "the program wrote in HOME: $(cat "$work/home.diff")"
beside_data | diff "$work/xdg.before" - >"$work/xdg.diff" ||
  fail "the program wrote beside its data folder: $(cat "$work/xdg.diff")"
[ -z "$(ls -A "$work/elsewhere")" ] || fail "the program wrote into the folder it was started from"
echo "ok: nothing written in HOME, beside the data folder or where it was started" \
  "(caches: $(ls -A "$work/cache" 2>/dev/null | tr '\n' ' '))"

# ---- Removal ------------------------------------------------------------------------------------------

mkdir -p "$data/save_data/Celeste"
echo "chapter 3" >"$data/save_data/Celeste/2024-05-01_09-07-03.zip"
snapshot "$data" >"$work/data.before"
scratch_dpkg --purge quillfen >"$work/remove.log" 2>&1 || fail "dpkg could not remove the package"
[ ! -e "$launcher" ] && [ ! -e "$program" ] && [ ! -e "$entry" ] || fail "removal left files behind"
snapshot "$data" | diff "$work/data.before" - >"$work/data.diff" ||
  fail "removing the package changed the user's data: $(cat "$work/data.diff")"
echo "ok: purging the package leaves the user's data as it was"
echo "PASS"
