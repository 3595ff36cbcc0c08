# Sourced by scripts/beside and .ci/run: a command that compiles at the lowest priority while
# the caller runs suites that mostly wait on their peers, timers and Wine.
#
# start_beside NAME COMMAND... starts it; await_beside NAME waits for it, prints its log and
# fails when it failed. setsid makes it a process group to stop, and gives it a scheduling
# group of its own, which Linux shares evenly with the caller's unless niced as well.
beside_logs=${beside_logs:-$(mktemp -d)}
beside_groups=()

start_beside() {
  local name=$1
  shift
  setsid bash -c '
    echo 19 >/proc/self/autogroup 2>/dev/null || true
    logs=$1 name=$2
    shift 2
    start=$SECONDS
    status=0
    nice -n 19 "$@" >"$logs/$name.log" 2>&1 || status=$?
    echo "beside: $name took $((SECONDS - start)) s" >>"$logs/$name.log"
    echo $status >"$logs/$name.status"' _ "$beside_logs" "$name" "$@" &
  beside_groups+=($!)
  # An early end of the caller stops what runs beside it.
  trap 'for group in "${beside_groups[@]}"; do kill -- -"$group" 2>/dev/null || true; done' EXIT
}

await_beside() {
  while [ ! -f "$beside_logs/$1.status" ]; do sleep 2; done
  cat "$beside_logs/$1.log"
  [ "$(cat "$beside_logs/$1.status")" = 0 ] || { echo "beside: $1 failed"; return 1; }
}
