# The lines every bench/*/run.sh shares, sourced after its `set -euo
# pipefail`: the repository and build folders, a scratch folder removed on
# exit, the driver's build, and timing through GNU time with the median of
# REPEAT rounds. A script sets what it needs and calls these:
#
#   . "$(dirname "$0")/../lib.sh"
#   bench_work NAME            scratch folder $work (/tmp/NAME_XXXXXX)
#   bench_driver               builds the driver alone; sets $driver
#   timed CMD...               one run: prints "wall cpu rssMB"
#   run_in_turn 'CMD'...       REPEAT rounds of the commands in turn
#   run_labelled LABEL 'CMD'...  the same, with $labels set
#   median_run K               the median run of the K-th command
#   load_average               the first three figures of /proc/loadavg
#
# top, build and repeat (REPEAT, default 3) are set on sourcing.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TV_BUILD_DIR:-$top/build}
repeat=${REPEAT:-3}

# A scratch folder for the outputs, removed when the script ends.
bench_work() {
  work=$(mktemp -d "/tmp/$1_XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# Only the driver is needed: configure once, then build that target.
bench_driver() {
  [ -f "$build/build.ninja" ] || "$top/scripts/build" >/dev/null
  cmake --build "$build" --target driver -- -j"${TV_JOBS:-3}" >/dev/null
  driver=$build/driver
}

# One timed run: prints "wall cpu rssMB" of the command (through GNU time);
# its standard error is kept in $work/err and shown when it fails.
timed() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    cat "$work/err" >&2
    return 1
  }
  awk '{printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 / 1024}' "$work/time"
}

# REPEAT rounds of the commands (bash command lines) in turn, so a change of
# load touches each alike; the K-th command's runs go to $work/runs.K (from
# 0). After each run, a function `after_run K` is called when the script
# defines one (that run's standard error is in $work/err).
run_in_turn() {
  local n=$# i k
  local cmds=("$@")
  for ((k = 0; k < n; ++k)); do : >"$work/runs.$k"; done
  for ((i = 0; i < repeat; ++i)); do
    for ((k = 0; k < n; ++k)); do
      timed bash -c "${cmds[$k]}" >>"$work/runs.$k"
      if declare -F after_run >/dev/null; then after_run "$k"; fi
    done
  done
}

# run_in_turn of LABEL 'CMD' pairs; the labels go to the array $labels.
run_labelled() {
  local args=("$@") cmds=() k
  labels=()
  for ((k = 0; k + 1 < $#; k += 2)); do
    labels+=("${args[$k]}")
    cmds+=("${args[$((k + 1))]}")
  done
  run_in_turn "${cmds[@]}"
}

# The run of median wall time of the K-th command of run_in_turn.
median_run() {
  sort -n "$work/runs.$1" | awk -v n="$repeat" 'NR == int((n + 1) / 2)'
}

load_average() {
  cut -d' ' -f1-3 /proc/loadavg
}
