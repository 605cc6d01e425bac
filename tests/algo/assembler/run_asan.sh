#!/usr/bin/env bash
# Runs the local-assembly tests under AddressSanitizer and LeakSanitizer:
# the assembler's sources and tests are compiled with -fsanitize=address and
# linked with the other libraries' objects from build/ (run scripts/build
# first). Usage: tests/algo/assembler/run_asan.sh [gtest filter]
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
out=$top/build/asan-assembler
mkdir -p "$out"
# The objects of every library the assembler builds on, from build/.
# Objects left behind by sources that moved or went away are skipped.
deps=$(find "$top/build/src/base" "$top/build/src/readdata" "$top/build/src/algo/pairhmm" \
  -path '*/CMakeFiles/tv_*.dir/*' -name '*.o' | while read -r o; do
    rel=${o#"$top/build/"}
    src=$top/${rel%%/CMakeFiles/*}/${rel#*/CMakeFiles/*.dir/}
    [ -f "${src%.o}" ] && echo "$o"
  done)
flags="-std=c++17 -O1 -g -fsanitize=address -fno-omit-frame-pointer -I$top/src -I$top/tests"
defs=(-DTV_SOURCE_DIR="\"$top\"" -DTV_BINARY_DIR="\"$top/build\"")
# An object is remade when its source or any header is newer.
newest=$(find "$top/src" "$top/tests" -name '*.h' -printf '%T@ %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
mine=()
for f in "$top"/src/algo/assembler/*.cpp "$top"/tests/algo/assembler/*.cpp; do
  # The probe runs through the driver, which this build leaves out.
  case $(basename "$f") in asmprobe*) continue ;; esac
  o=$out/$(basename "$f" .cpp).o
  if [ ! -f "$o" ] || [ "$f" -nt "$o" ] || [ "$newest" -nt "$o" ]; then
    g++ $flags "${defs[@]}" -c "$f" -o "$o"
  fi
  mine+=("$o")
done
g++ -fsanitize=address -o "$out/test_algo_assembler" "${mine[@]}" $deps \
  -lgtest -lgtest_main -lz -ldl -pthread -lssl -lcrypto -llmdb -ldeflate -llzma -lbz2
ASAN_OPTIONS=detect_leaks=1 "$out/test_algo_assembler" --gtest_filter="${1:-*}"
