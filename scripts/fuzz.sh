#!/usr/bin/env bash
# Fuzzes the ZIP reader, the deflate splicing of the writer or the PROPFIND answer reader with
# libFuzzer (clang 14, AddressSanitizer and UBSan), or the JSON readers with AFL++.
#
#   scripts/fuzz.sh [SECONDS] [reader|splice|propfind|keyvalues|json|json-cmin]
#                   default 300 s, reader; more libFuzzer or afl-fuzz flags via FUZZ_FLAGS;
#                   output below FUZZ_OUT (default build/fuzz)
#
# reader: builds build/fuzz/zip_reader_fuzz from fuzz/zip_reader_fuzz.cpp, seeds the corpus
# build/fuzz/corpus with small archives made by zip (stored, deflate, bzip2), python and our own
# archiver, then runs for SECONDS. propfind: builds build/fuzz/propfind_fuzz, seeded from
# fuzz/propfind_corpus. keyvalues: builds build/fuzz/key_values_fuzz (Steam's KeyValues text),
# seeded from fuzz/key_values_corpus (a few texts by hand and a merged run of 1.2 million inputs). splice: builds build/fuzz/deflate_splice_fuzz, which checks that
# spliced pieces inflate back to their input, corpus build/fuzz/splice-corpus. A crash leaves its
# input as build/fuzz/crash-*; replay it with
#   build/fuzz/zip_reader_fuzz build/fuzz/crash-<hash>   (or deflate_splice_fuzz)
#
# clang 14 cannot use libstdc++ 12's <expected> or compile the error model (it lacks parts of
# C++20), so fuzz/compat supplies a stand-in <expected> for the fuzzed sources and the error
# model is compiled by g++ and linked in uninstrumented.
#
# json: builds the project's core library and fuzz/json_readers_fuzz.cpp with g++, ASan and UBSan
# in build/fuzz/json (see fuzz/fuzz_targets.cmake and fuzz/afl_edges.cpp for why not clang or
# AFL++'s GCC plugin), then runs afl-fuzz for SECONDS from fuzz/json_seeds and fuzz/json_corpus
# with fuzz/json.dict; a second run resumes the first. Findings land in
# build/fuzz/json-findings/default/crashes; replay one with
#   build/fuzz/json/json_readers_fuzz build/fuzz/json-findings/default/crashes/id:...
# json-cmin: minimises the seeds, fuzz/json_corpus and the runs' queue into fuzz/json_corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
target=${2:-reader}
out=${FUZZ_OUT:-build/fuzz}
mkdir -p "$out/corpus" "$out/splice-corpus"

if [ "$target" = json ] || [ "$target" = json-cmin ]; then
  build="$out/json"
  flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
  # GCC's -Wmaybe-uninitialized misfires inside libstdc++'s <regex> under ASan at -O1.
  flags+=" -Wno-maybe-uninitialized"
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_PROJECT_INCLUDE="$PWD/fuzz/fuzz_targets.cmake" >/dev/null
  cmake --build "$build" --target json_readers_fuzz
  # afl-fuzz wants a tuned CPU governor, core dump handler and CPU binding, which a shared or
  # virtual machine may not allow; none of them changes what it finds.
  export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
  findings="$out/json-findings"
  # The real texts of fuzz/json_seeds and what earlier runs found, minimised, in fuzz/json_corpus.
  input="$out/json-input"
  rm -rf "$input"
  mkdir -p "$input"
  cp fuzz/json_seeds/* fuzz/json_corpus/* "$input/"
  if [ "$target" = json-cmin ]; then
    cp "$findings"/default/queue/id:* "$input/" 2>/dev/null || true
    rm -rf "$out/json-cmin"
    # Edges only, not hit counts, to keep the corpus small. afl-cmin refuses folders below /tmp
    # (shared with other users); ours are private to us.
    AFL_ALLOW_TMP=1 afl-cmin -e -i "$input" -o "$out/json-cmin" -m none -t 5000 -- \
      "$build/json_readers_fuzz"
    rm -rf fuzz/json_corpus
    mkdir fuzz/json_corpus
    # Plain names: the queue's names hold colons and commas.
    i=0
    for file in "$out/json-cmin"/*; do
      i=$((i + 1))
      cp "$file" "$(printf 'fuzz/json_corpus/%04d.json' "$i")"
    done
    echo "fuzz/json_corpus: $i files"
    exit 0
  fi
  AFL_AUTORESUME=1 AFL_NO_UI=1 afl-fuzz -V "$seconds" -i "$input" -o "$findings" \
    -x fuzz/json.dict -m none -t 1000 ${FUZZ_FLAGS:-} -- "$build/json_readers_fuzz"
  summary='run_time|execs_done|execs_per_sec|corpus_count|edges_found|bitmap_cvg|saved_crashes'
  grep -E "^($summary|saved_hangs) " "$findings/default/fuzzer_stats"
  exit 0
fi

if [ "$target" = propfind ]; then
  mkdir -p "$out/propfind_corpus"
  cp -n fuzz/propfind_corpus/* "$out/propfind_corpus/" 2>/dev/null || true
  # The PROPFIND reader is plain C++20, so it needs no stand-in header.
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc $(pkg-config --cflags libxml-2.0) \
    fuzz/propfind_fuzz.cpp src/webdav/propfind.cpp src/webdav/remote_path.cpp \
    src/util/percent_encoding.cpp src/util/path_rules.cpp $(pkg-config --libs libxml-2.0) -o "$out/propfind_fuzz"
  exec "$out/propfind_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
    -print_final_stats=1 ${FUZZ_FLAGS:-} "$out/propfind_corpus"
fi

if [ "$target" = keyvalues ]; then
  mkdir -p "$out/key_values_corpus"
  cp -n fuzz/key_values_corpus/* "$out/key_values_corpus/" 2>/dev/null || true
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc fuzz/key_values_fuzz.cpp src/util/key_values.cpp -o "$out/key_values_fuzz"
  exec "$out/key_values_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
    -print_final_stats=1 ${FUZZ_FLAGS:-} "$out/key_values_corpus"
fi

if [ "$target" = splice ]; then
  clang++ -std=c++2b -Isrc -g -O1 -fsanitize=fuzzer,address,undefined \
    fuzz/deflate_splice_fuzz.cpp src/archive/deflate_splice.cpp -ldeflate \
    -o "$out/deflate_splice_fuzz"
  cd "$out"
  exec ./deflate_splice_fuzz -max_total_time="$seconds" -max_len=300000 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 ${FUZZ_FLAGS:-} splice-corpus
fi

g++ -std=c++23 -O1 -g -Isrc -c src/util/errors.cpp -o "$out/errors.o"
g++ -std=c++23 -O1 -g -Isrc -c src/util/utf8.cpp -o "$out/utf8.o"
g++ -std=c++23 -O1 -g -Isrc -c src/util/file_io.cpp -o "$out/file_io.o"
clang++ -std=c++2b -Ifuzz/compat -Isrc -g -O1 -fsanitize=fuzzer,address,undefined \
  fuzz/zip_reader_fuzz.cpp src/archive/zip_reader.cpp src/archive/zip_records.cpp \
  src/archive/zip_format.cpp src/util/path_rules.cpp \
  "$out/errors.o" "$out/utf8.o" "$out/file_io.o" -ldeflate -lbz2 -lzstd -lz -o "$out/zip_reader_fuzz"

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
