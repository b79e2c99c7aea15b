#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Quick when all is there.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkgconf clang-format
  # core libraries
  nlohmann-json3-dev libdeflate-dev libbz2-dev libzstd-dev zlib1g-dev libcurl4-openssl-dev
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3 curl
  zip unzip p7zip-full libarchive-tools hyperfine
  # bridge
  libcpp-httplib-dev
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
