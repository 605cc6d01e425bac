#!/usr/bin/env bash
# Fuzzes one parser of the CRAM codec layer with libFuzzer (clang 14, with
# AddressSanitizer and UndefinedBehaviorSanitizer), seeded from the
# fixture kit (build/cramkit, made by the CRAM tests) and the committed
# Picard files:
#   tests/readdata/cram/fuzz/run.sh TARGET SECONDS   (TARGET: rans, block, codec, samheader, container, slice)
# Builds into build-cramfuzz/; a finding stops the run with the input saved
# there. Until the fuzz targets join the shared fuzz build, this is their
# runner.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../.." && pwd)
target=$1
seconds=$2
out=$top/build-cramfuzz
mkdir -p "$out"
src=$top/src
flags=(-std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$src")
# The wide CRC-32 fold is built with its own instruction-set flags, as in
# the main build.
clang++-14 "${flags[@]}" -mavx512f -mavx512vl -mvpclmulqdq -mpclmul -c "$src"/readdata/io/crc32_avx512.cpp \
  -o "$out/crc32_avx512.o"
clang++-14 "${flags[@]}" \
  "$src"/readdata/cram/{rANS_static,cram_io,cram_codecs,cram_stats,cram_pools,cram_samheader,cram_container,cram_headers}.cpp \
  "$src"/readdata/io/crc32.cpp "$src"/base/cpu.cpp "$out/crc32_avx512.o" \
  "$here/${target}_fuzz.cpp" -lz -lbz2 -llzma -ldeflate -o "$out/${target}_fuzz"
kit=$top/build/cramkit
[ -f "$kit/DONE" ] || { echo "run the CRAM tests first: they make $kit" >&2; exit 1; }
corpus=$out/corpus-$target
if [ ! -d "$corpus" ] && [ "$target" = samheader ]; then
  /usr/bin/python3 "$here/seeds.py" samheader "$corpus" "$kit"/*.sam "$here"/../data/picard_*.sam
elif [ ! -d "$corpus" ]; then
  /usr/bin/python3 "$here/seeds.py" "$target" "$corpus" "$kit"/main.v3.0.cram "$kit"/qual_walk.v3.0.cram \
    "$kit"/qual_random.v2.1.cram "$here"/../data/picard_main.cram "$here"/../data/picard_qual.cram
fi
cd "$out"
"./${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 "$corpus"
