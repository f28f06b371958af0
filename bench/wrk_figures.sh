# wrk's figures for the benchmarks that drive the endpoint: sourced, with `duration` (seconds per
# run) set by the caller.

to_ms() {  # wrk figure such as 812.00us, 1.20ms or 1.05s
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}
measure() {  # port connections -> "rps p50 p99 errors"
  local threads=2 out
  [[ $2 -eq 1 ]] && threads=1
  out="$(wrk -t"$threads" -c"$2" -d"${duration}s" --latency -H "Connection: close" \
    "http://127.0.0.1:$1/?studyUID=1.2.3")"
  local rps p50 p99 errors
  rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  p50="$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")"
  p99="$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
  errors="$(awk '/Socket errors:|Non-2xx/ { gsub(/,/, ""); for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) s += $i }
                 END { print s + 0 }' <<<"$out")"
  echo "$rps $p50 $p99 $errors"
}

# The machine's speed drifts by more than the differences measured here, so each figure is the
# median of several runs, and within a round the servers take turns in a rotating order.
median() {  # numbers... -> the middle one (the upper middle for an even count)
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'
}
