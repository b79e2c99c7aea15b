#!/usr/bin/env bash
# Builds the libFuzzer target for the PROPFIND answer reader and runs it.
# Usage: scripts/fuzz_propfind.sh [seconds]   (default 60; the corpus grows in build/fuzz/)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out=build/fuzz
mkdir -p "$out/propfind_corpus"
cp -n fuzz/propfind_corpus/* "$out/propfind_corpus/" 2>/dev/null || true
# clang 14 with libstdc++ 12 has no <expected>: the reader is built on C++20 on purpose.
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc $(pkg-config --cflags libxml-2.0) \
  fuzz/propfind_fuzz.cpp src/cloud/propfind.cpp src/cloud/remote_path.cpp \
  $(pkg-config --libs libxml-2.0) -o "$out/propfind_fuzz"
"$out/propfind_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
  "$out/propfind_corpus"
