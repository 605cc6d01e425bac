#!/usr/bin/env bash
# What a run pays before its first record: the traversal probe on a tiny
# interval (a few reads) beside samtools view -c on it, and beside two empty
# programs, one linked with the libraries the driver links and one with
# none, so the dynamic loader's share shows apart from the driver's own.
# Instructions (callgrind, every thread) and page faults (perf stat) do not
# move with the load; the timings alternate ROUNDS (default 40) times.
#
#   bench/readwriter/startup.sh DATA_DIR [THREADS]      (default 4 threads)
#
# BASE_PROBE, the traversal_probe of another build, is measured beside.
# Needs valgrind and perf (Debian: valgrind, linux-perf).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: startup.sh DATA_DIR [THREADS]}
threads=${2:-4}
rounds=${ROUNDS:-40}
in=$data/sample.bam
ref=$data/ref.fa
bench_work rwstartup
"$top/bench/build" traversal_probe driver
probe=$build/bench/traversal_probe
region=$(head -1 "$ref.fai" | cut -f1):1-1000

# The empty programs: the second takes every library the driver needs.
printf 'int main() { return 0; }\n' >"$work/empty.cpp"
libs=()
for l in $(readelf -d "$build/driver" | sed -n 's/.*NEEDED.*\[lib\(.*\)\.so.*\]/\1/p'); do
  case $l in c | m | stdc++ | gcc_s) ;; *) libs+=("-l:lib$l.so$(readelf -d "$build/driver" |
    sed -n "s/.*NEEDED.*\[lib$l\.so\(.*\)\]/\1/p")") ;; esac
done
g++ -O2 "$work/empty.cpp" -o "$work/empty"
g++ -O2 "$work/empty.cpp" -o "$work/empty_libs" -Wl,--no-as-needed "${libs[@]}"

labels=(probe)
cmds=("$probe -t $threads -r $ref -i $in --interval $region --algo ReadCountProbe")
if [ -n "${BASE_PROBE:-}" ]; then
  labels+=(base)
  cmds+=("$BASE_PROBE -t $threads -r $ref -i $in --interval $region --algo ReadCountProbe")
fi
labels+=(samtools empty+libs empty)
cmds+=("samtools view -c -@$threads $in $region" "$work/empty_libs" "$work/empty")

echo "load average: $(load_average); libraries of the second empty program: ${libs[*]}"
printf '%-12s %14s %12s\n' "" instructions "page faults"
for k in "${!labels[@]}"; do
  # shellcheck disable=SC2086
  ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null ${cmds[k]} 2>&1 >/dev/null |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p')
  # shellcheck disable=SC2086
  pf=$(perf stat -x, -e page-faults ${cmds[k]} 2>&1 >/dev/null | awk -F, '/page-faults/ { print $1 }')
  printf '%-12s %14s %12s\n' "${labels[k]}" "$ir" "$pf"
done
args=()
for k in "${!labels[@]}"; do args+=("${labels[k]}" "${cmds[k]}"); done
"$(dirname "$0")/alternate.py" "$rounds" "${args[@]}"
