#!/usr/bin/env bash
# How fast the programs read the files of a run. For each workload (default:
# medium, a 609k-weight model with 48 MB of samples, and wide, 8 million
# weights), with the checkpoint pair of epoch 100:
#   - the learning program resumed at epoch 100: it reads and checks the
#     architecture, the four sample files, the batch file and the checkpoint
#     pair, trains nothing and writes the final pair (as much again as the
#     checkpoint pair);
#   - `zornak predict` of one sample with the final parameters: it reads
#     the architecture and the parameter file and classifies that one sample.
# Each row gives the megabytes read and written, the CPU seconds (user +
# system), the wall seconds and the rate: megabytes read and written per CPU
# second.
#   bench/reading_benchmark.sh [BUILD_DIR (default build/release)] [WORKLOAD...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
shift || true
workloads=("$@")
[ ${#workloads[@]} -gt 0 ] || workloads=(medium wide)
if [ ! -x "$build/bin/learning_zornak.out" ]; then
  cmake --preset release -S "$root" >/dev/null
  cmake --build --preset release -j"$(nproc)" --target learning_zornak zornak_cli make_workload >/dev/null
fi
bin=$(cd "$build" && pwd)/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

megabytes() { du -cb "$@" | awk 'END { printf "%.1f", $1 / 1e6 }'; }
# Runs the command in the current directory; prints "read written cpu wall rate".
timed() {
  local read=$1 written=$2
  shift 2
  /usr/bin/time -f "%U %S %e" -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || {
    cat "$work/out.txt"
    exit 1
  }
  awk -v read="$read" -v written="$written" '{ cpu = $1 + $2
    printf "%6s MB read %6s MB written %6.2f s CPU %6.2f s wall %7.1f MB/s\n", read, written, cpu, $3,
      (cpu > 0 ? (read + written) / cpu : 0) }' \
    "$work/time.txt"
}

printf "%-8s %-32s %s\n" workload reader "read, written, CPU (user + system), wall, rate"
for name in "${workloads[@]}"; do
  dir=$work/$name
  "$bin/make_workload" "$name" "$dir" 100 >/dev/null
  cd "$dir"
  read=$(megabytes architecture.txt batches.csv train_m*.txt test_m*.txt out/*_epoch100.csv)
  written=$(megabytes out/*_epoch100.csv)
  printf "%-8s %-32s %s\n" "$name" "learning program, resume at 100" \
    "$(timed "$read" "$written" "$bin/learning_zornak.out" $(cat arguments.txt))"
  # The run ends with the final pair: the parameters of epoch 100.
  parameters=out/final_parameters.csv
  for m in 1 2; do
    { head -n 1 "test_m$m.txt" | awk '{ print 1, $2, $3 }'; sed -n 2p "test_m$m.txt"; } >"one_m$m.txt"
  done
  read=$(megabytes architecture.txt "$parameters" one_m*.txt)
  printf "%-8s %-32s %s\n" "$name" "zornak predict, one sample" \
    "$(timed "$read" 0.0 "$bin/zornak" predict -p "$parameters" -a architecture.txt -i one_m1.txt one_m2.txt -o predictions.csv)"
  cd "$root"
done
