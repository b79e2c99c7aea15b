#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Quick when all is there.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkgconf clang-format
  # core libraries
  nlohmann-json3-dev libdeflate-dev libbz2-dev libzstd-dev zlib1g-dev libcurl4-openssl-dev
  libxml2-dev libicu-dev libxxhash-dev libsqlite3-dev
  # the desktop session's Secret Service, which keeps the WebDAV password
  libsecret-1-dev
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev afl++ python3 curl
  zip unzip p7zip-full libarchive-tools hyperfine
  # machines in other time zones
  tzdata
  # a real Secret Service for the password's tests, and a reader of it that is not ours
  gnome-keyring libsecret-tools
  # WebDAV servers the cloud tests start on loopback
  apache2 apache2-utils nginx libnginx-mod-http-dav-ext lighttpd lighttpd-mod-webdav rclone
  # bridge
  libcpp-httplib-dev
  # opener of addresses and files, and of desktop entries (gio)
  xdg-utils libglib2.0-bin
  # page tests and screenshots: a browser for playwright-core, and a font for the Chinese texts
  chromium fonts-noto-cjk fonts-noto-color-emoji
  # desktop program, and its test under a virtual display
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libayatana-appindicator3-dev
  xvfb x11-utils xdotool xclip imagemagick dbus trayer
  # validators of the installed desktop entry and metainfo, and of the package as a whole
  desktop-file-utils appstream lintian
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# The page's node packages, from the committed lock; again only when the lock has changed.
cd "$(dirname "$0")/../ui"
command -v npm >/dev/null || { echo "Node.js 20 (>= 20.19) with npm is needed for the page" >&2; exit 1; }
stamp=node_modules/.quillfen-lock.sha256
lock_sum="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  echo "Installing the page's node packages"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" >"$stamp"
fi
