#!/usr/bin/env bash
# Fuzzes the ZIP reader, the deflate splicing of the writer or the PROPFIND answer reader with
# libFuzzer (clang 14, AddressSanitizer and UBSan).
#
#   scripts/fuzz.sh [SECONDS] [reader|splice|propfind]   default 300 s, reader; more libFuzzer
#                                                        flags via FUZZ_FLAGS
#
# reader: builds build/fuzz/zip_reader_fuzz from fuzz/zip_reader_fuzz.cpp, seeds the corpus
# build/fuzz/corpus with small archives made by zip (stored, deflate, bzip2), python and our own
# archiver, then runs for SECONDS. propfind: builds build/fuzz/propfind_fuzz, seeded from
# fuzz/propfind_corpus. splice: builds build/fuzz/deflate_splice_fuzz, which checks that
# spliced pieces inflate back to their input, corpus build/fuzz/splice-corpus. A crash leaves its
# input as build/fuzz/crash-*; replay it with
#   build/fuzz/zip_reader_fuzz build/fuzz/crash-<hash>   (or deflate_splice_fuzz)
#
# clang 14 cannot use libstdc++ 12's <expected> or compile the error model (it lacks parts of
# C++20), so fuzz/compat supplies a stand-in <expected> for the fuzzed sources and the error
# model is compiled by g++ and linked in uninstrumented.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
target=${2:-reader}
out=build/fuzz
mkdir -p "$out/corpus" "$out/splice-corpus"

if [ "$target" = propfind ]; then
  mkdir -p "$out/propfind_corpus"
  cp -n fuzz/propfind_corpus/* "$out/propfind_corpus/" 2>/dev/null || true
  # The PROPFIND reader is plain C++20, so it needs no stand-in header.
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc $(pkg-config --cflags libxml-2.0) \
    fuzz/propfind_fuzz.cpp src/cloud/propfind.cpp src/cloud/remote_path.cpp \
    src/percent_encoding.cpp $(pkg-config --libs libxml-2.0) -o "$out/propfind_fuzz"
  exec "$out/propfind_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
    -print_final_stats=1 ${FUZZ_FLAGS:-} "$out/propfind_corpus"
fi

if [ "$target" = splice ]; then
  clang++ -std=c++2b -Isrc -g -O1 -fsanitize=fuzzer,address,undefined \
    fuzz/deflate_splice_fuzz.cpp src/archive/deflate_splice.cpp -ldeflate \
    -o "$out/deflate_splice_fuzz"
  cd "$out"
  exec ./deflate_splice_fuzz -max_total_time="$seconds" -max_len=300000 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 ${FUZZ_FLAGS:-} splice-corpus
fi

g++ -std=c++23 -O1 -g -Isrc -c src/errors.cpp -o "$out/errors.o"
g++ -std=c++23 -O1 -g -Isrc -c src/utf8.cpp -o "$out/utf8.o"
clang++ -std=c++2b -Ifuzz/compat -Isrc -g -O1 -fsanitize=fuzzer,address,undefined \
  fuzz/zip_reader_fuzz.cpp src/archive/zip_reader.cpp src/archive/zip_format.cpp \
  "$out/errors.o" "$out/utf8.o" -ldeflate -lbz2 -lzstd -lz -o "$out/zip_reader_fuzz"

if [ -z "$(ls -A "$out/corpus")" ]; then
  seeds=$(mktemp -d)
  mkdir -p "$seeds/Saves/sub"
  printf 'slot one slot one slot one\n' >"$seeds/Saves/a.sav"
  head -c 3000 /dev/urandom >"$seeds/Saves/sub/r.bin"
  printf '存档' >"$seeds/Saves/sub/存档.dat"
  (cd "$seeds" && zip -q -r -0 stored.zip Saves && zip -q -r -6 deflate.zip Saves &&
    zip -q -r -Z bzip2 bzip2.zip Saves &&
    python3 -c "import zipfile; zipfile.ZipFile('py.zip', 'w').writestr('x.txt', 'python')")
  if [ -x build/quillfen-archive ]; then
    (cd "$seeds" && "$OLDPWD/build/quillfen-archive" pack ours.zip Saves)
  fi
  cp "$seeds"/*.zip "$out/corpus/"
  rm -rf "$seeds"
fi

printf '"PK\\x03\\x04"\n"PK\\x01\\x02"\n"PK\\x05\\x06"\n"PK\\x06\\x06"\n"PK\\x06\\x07"\n"\\x28\\xb5\\x2f\\xfd"\n"BZh9"\n' \
  >"$out/zip.dict"
cd "$out"
./zip_reader_fuzz -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
  -dict=zip.dict -print_final_stats=1 ${FUZZ_FLAGS:-} corpus
