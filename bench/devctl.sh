# Sourced by the bench scripts: starts devctl on a free loopback port in the
# current folder, with its state in $1 and any further arguments; sets
# devpid and port. devctl's output goes to ./devctl.out.
start_devctl() {
  state=$1
  shift
  "$devctl" --state-dir "$state" --port 0 "$@" < /dev/null > devctl.out 2>&1 &
  devpid=$!
  i=0
  until grep -q "listening on" devctl.out 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "devctl did not start" >&2; exit 1; }; sleep 0.1
  done
  port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' devctl.out | head -n 1)
}
