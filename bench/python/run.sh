#!/usr/bin/env bash
# Python algorithms against their references, on a data set of the shared
# bench kit (the "medium" preset is the 30x one):
#   protocol: a no-op script (examples: bench/python/noop.py, every call
#             empty) against the traversal probe's no-op engine
#             (bench/readwriter/traversal_probe.cpp, --algo ReadCountProbe),
#             at each thread count; the driver's timer table gives the
#             microseconds per step call
#   depth:    examples/python/depth.py at -t 1 and -t 8 against
#             `samtools depth -a` in the same rounds, the outputs compared
#             byte for byte; the speed-up from -t 1 to -t 8 (also round by
#             round, with the CPU ratio and the load) and the ratio to
#             samtools; mosdepth -t 8 for reference when installed
#   readdump: examples/python/readdump.py at -t 8: wall and peak RSS (its
#             memory holds a step's reads, not the input's)
#   states:   the depth example at -t 1 and -t 8 with each thread's share of
#             time runnable (bench/python/threadstates.py): what the threads
#             could use of the cores, which wall times do not show while
#             other sessions load the machine (not in the default sections)
#   lock:     the depth example at -t 1 and -t 8 with the interpreter
#             lock counted (bench/python/lockhold.c): the workers' takes,
#             their summed wait and hold (the hold is the serial part, which
#             load does not change); not in the default sections
# Each command runs REPEAT times (default 3) in turn; the median wall time
# is reported, with CPU (user + sys) and peak RSS from GNU time.
#
#   bench/python/run.sh DATA_DIR [THREADS...]     (default threads 1 8)
#   SECTIONS="depth readdump" bench/python/run.sh DATA_DIR   (some sections)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: run.sh DATA_DIR [THREADS...]}
shift
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 8)
want() {
  case " ${SECTIONS:-protocol depth readdump} " in *" $1 "*) return 0 ;; esac
  return 1
}

in=$data/sample.bam
ref=$data/ref.fa
bench_work pybench
bench_driver
cmake --build "$build" --target tv_python -- -j"${TV_JOBS:-3}" >/dev/null
"$top/bench/build" traversal_probe
probe=$build/bench/traversal_probe
echo "input: $in, $(du -h "$in" | cut -f1); load average: $(load_average)"

# The first command's standard error, for its timer table.
after_run() {
  [ "$1" != 0 ] || cp "$work/err" "$work/err.a"
}

# REPEAT runs of each command in turn; the median by wall time of each.
# Usage: compare LABEL_A 'CMD A' LABEL_B 'CMD B'
compare() {
  local la=$1 lb=$3
  run_in_turn "$2" "$4"
  local ma mb
  ma=$(median_run 0)
  mb=$(median_run 1)
  printf '%-36s %6s s  cpu %7s s  rss %5s MB\n' "$la" $ma
  printf '%-36s %6s s  cpu %7s s  rss %5s MB\n' "$lb" $mb
  echo "  wall ratio: $(echo "$(echo "$ma" | cut -d' ' -f1) / $(echo "$mb" | cut -d' ' -f1)" | bc -l | cut -c1-5)"
}

for t in "${threads[@]}"; do
  want protocol || break
  echo "== protocol, threads $t"
  compare "driver --algo Python noop.py -t $t" \
    "'$driver' -t $t -r '$ref' -i '$in' --algo Python '$top/bench/python/noop.py' Noop" \
    "traversal probe -t $t" \
    "'$probe' -t $t -r '$ref' -i '$in' --algo ReadCountProbe"
  # The last Python run's timers: wall microseconds per call.
  awk '/^engine\.(start|step|stop)|^algo\.(open|accumulate|close):/ {
         printf "  %s %d calls, %.2f us per call (wall)\n", $1, $2, $8 * 1e6 / ($2 ? $2 : 1) }' "$work/err.a"
done

if want depth; then
  echo "== depth against samtools depth -a"
  run_labelled \
    "driver --algo Python depth.py -t 1" \
    "'$driver' -t 1 -r '$ref' -i '$in' --algo Python '$top/examples/python/depth.py' Depth '$work/ours1.tsv'" \
    "driver --algo Python depth.py -t 8" \
    "'$driver' -t 8 -r '$ref' -i '$in' --algo Python '$top/examples/python/depth.py' Depth '$work/ours8.tsv'" \
    "samtools depth -a" \
    "samtools depth -a '$in' > '$work/samtools.tsv'"
  for k in 0 1 2; do
    printf '%-36s %6s s  cpu %7s s  rss %5s MB\n' "${labels[$k]}" $(median_run $k)
  done
  w1=$(median_run 0 | cut -d' ' -f1)
  w8=$(median_run 1 | cut -d' ' -f1)
  ws=$(median_run 2 | cut -d' ' -f1)
  echo "  speed-up -t 1 to -t 8: $(echo "$w1 / $w8" | bc -l | cut -c1-5)x; -t 8 against samtools: $(echo "$w8 / $ws" | bc -l | cut -c1-5)x"
  # Round by round (the runs of a round follow each other, so a change of
  # load touches both): -t 1's wall over -t 8's, and -t 8's CPU over -t 1's.
  paste "$work/runs.0" "$work/runs.1" | awk '{printf "%.3f %.3f\n", $1 / $4, $5 / $2}' >"$work/ratios"
  mid() { sort -n | awk -v n="$repeat" 'NR == int((n + 1) / 2)'; }
  echo "  paired by round, -t 1 wall / -t 8 wall: $(cut -d' ' -f1 "$work/ratios" | tr '\n' ' ')-> median" \
    "$(cut -d' ' -f1 "$work/ratios" | mid)x; -t 8 CPU / -t 1 CPU: median $(cut -d' ' -f2 "$work/ratios" | mid)" \
    "(load average now $(load_average))"
  for t in 1 8; do
    if cmp -s "$work/ours$t.tsv" "$work/samtools.tsv"; then
      echo "  -t $t: the same bytes as samtools depth -a ($(wc -l <"$work/samtools.tsv") positions)"
    else
      echo "  -t $t: depths DIFFER from samtools depth -a" >&2
      exit 1
    fi
  done
  rm -f "$work"/ours*.tsv "$work/samtools.tsv"
  if command -v mosdepth >/dev/null; then
    timed mosdepth -t 8 "$work/mos" "$in" | awk '{printf "mosdepth -t 8 (reference only)        %6s s  cpu %7s s  rss %5s MB\n", $1, $2, $3}'
  else
    echo "(mosdepth is not installed: no reference run)"
  fi
fi

if want readdump; then
  echo "== readdump, threads 8"
  timed "$driver" -t 8 -r "$ref" -i "$in" --algo Python "$top/examples/python/readdump.py" ReadDump "$work/reads.tsv" |
    awk '{printf "driver --algo Python readdump.py -t 8  %6s s  cpu %7s s  rss %5s MB\n", $1, $2, $3}'
  echo "  $(wc -l <"$work/reads.tsv") reads, $(du -m "$work/reads.tsv" | cut -f1) MB written"
  rm -f "$work/reads.tsv"
fi

if [ -n "${SECTIONS:-}" ] && want states; then
  for t in 1 8; do
    echo "== depth example, threads $t: runnable share of each thread"
    "$driver" -t "$t" -r "$ref" -i "$in" --algo Python "$top/examples/python/depth.py" Depth "$work/states.tsv" \
      2>/dev/null &
    pid=$!
    /usr/bin/python3 "$top/bench/python/threadstates.py" "$pid"
    wait "$pid"
  done
  rm -f "$work/states.tsv"
fi

if [ -n "${SECTIONS:-}" ] && want lock; then
  cc -O2 -shared -fPIC -o "$work/lockhold.so" "$top/bench/python/lockhold.c" -ldl
  for t in 1 8; do
    echo "== depth example, threads $t: interpreter lock of the workers (more than 1000 takes)"
    LD_PRELOAD="$work/lockhold.so" "$driver" -t "$t" -r "$ref" -i "$in" --algo Python \
      "$top/examples/python/depth.py" Depth "$work/lock.tsv" 2>&1 |
      awk '/^lock: thread/ && $5 > 1000 { n++; takes += $5; wait += $7; hold += $10 }
           END { printf "  %d workers: %d takes, waited %.2f s, held %.3f s (%.1f us a take)\n",
                   n, takes, wait, hold, takes ? hold * 1e6 / takes : 0 }'
  done
  rm -f "$work/lock.tsv"
fi
