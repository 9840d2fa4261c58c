# Sourced by the bench scripts: starts devctl on a free loopback port in the
# current folder, with its state in $1 and any further arguments; sets
# devpid and port. devctl's output goes to ./devctl.out.
#
# DEVCTL_DEFLATE=1 starts it with --deflate: it accepts the agent's
# permessage-deflate offer, so both directions are compressed. By default
# (DEVCTL_DEFLATE=0) it declines, as the reference controller does.
devctl_deflate=${DEVCTL_DEFLATE:-0}
case $devctl_deflate in
  0) devctl_mode_args="" ;;
  1) devctl_mode_args="--deflate" ;;
  *) echo "DEVCTL_DEFLATE must be 0 or 1, not $devctl_deflate" >&2; exit 2 ;;
esac

# One line for the head of a bench's output, so its figures say which mode ran.
devctl_mode() {
  if [ "$devctl_deflate" = 1 ]; then
    echo "devctl mode: permessage-deflate accepted (DEVCTL_DEFLATE=1, devctl --deflate)"
  else
    echo "devctl mode: permessage-deflate declined (DEVCTL_DEFLATE=0)"
  fi
}

start_devctl() {
  state=$1
  shift
  # Unquoted: the mode's option is one word or none.
  "$devctl" --state-dir "$state" --port 0 $devctl_mode_args "$@" < /dev/null > devctl.out 2>&1 &
  devpid=$!
  i=0
  until grep -q "listening on" devctl.out 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "devctl did not start" >&2; exit 1; }; sleep 0.1
  done
  port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' devctl.out | head -n 1)
}
