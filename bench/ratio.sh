# Timing helpers of the scripts that set one of our benchmarks against one openssl command
# over 2,000 items (bench/certs-ratio.sh, bench/crl-ratio.sh), sourced by them. Both sides run
# pinned to the last core.
#   fastest_bench BINARY NAME [ARGS...]   the fastest of 5 repetitions of the benchmarks whose
#                                         name holds NAME, in the unit Google Benchmark reports
#   fastest_run COMMAND...                the fastest wall time of three runs of COMMAND, in s
#   print_ratio WHAT OURS_US PEER_S       "ours ... us a WHAT (n/s), openssl verify n/s, ratio"
pin=(taskset -c "$(($(nproc) - 1))")
fastest_bench() {
  local bin=$1 name=$2
  shift 2
  "${pin[@]}" "$bin" --benchmark_filter="$name" --benchmark_repetitions=5 --benchmark_format=csv "$@" 2>/dev/null |
    grep -v '_mean\|_median\|_stddev\|_cv' | awk -F, -v n="$name" 'index($0, n) { if (t == "" || $4 < t) t = $4 } END { print t }'
}
fastest_run() {
  local best="" start end t
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "${pin[@]}" "$@" > /dev/null
    end=$(date +%s.%N)
    t=$(echo "$start $end" | awk '{ print $2 - $1 }')
    if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
  done
  echo "$best"
}
print_ratio() {
  echo "$2 $3" | awk -v what="$1" '{
    o = 1e6 / $1; s = 2000 / $2
    printf "ours %.1f us a %s (%.0f/s), openssl verify %.0f/s, ratio %.2fx\n", $1, what, o, s, o / s }'
}
