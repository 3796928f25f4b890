# A link that TCP sees as a route, for the latency rows of bench/run (sourced
# by bench/tls_latency.sh): a network namespace of the bench's own ("far")
# that holds the far peer, joined to this one twice:
#
#   this namespace                          far namespace
#   10.199.1.1  dft0 == vde_switch == wirefilter -d RTT/2 == dft1  10.199.1.2, .3
#   10.199.0.1  dfv0 ======================= veth ============== dfv1  10.199.0.2
#
# The tap pair is the delayed link: wirefilter holds every frame half the
# round trip in each direction, so the kernel's TCP on both ends meets the
# delay as on a real path (slow start, the congestion window, ACK clocking,
# the send buffer's bound on what is in flight), which a relay that reads
# without limit does not show. The veth pair is the direct path, for the
# peer that is not far and for the far namespace's front to reach the
# emulator. Both ends are namespaces this script makes and removes; no
# address leaves the machine.
#
# Needs root, iproute2 and Debian's vde-switch and vde-wirefilter (the
# kernel here has no netem).

link_ns=dffar
link_dir=""
link_wf_pid=""
link_sw_pid=""
link_here=10.199.0.1   # this namespace's end of the direct path
link_near=10.199.0.2   # the far namespace over the direct path
link_far=10.199.1.2    # the far namespace over the delayed link
link_upload=10.199.1.3 # the same, under another address: the upload host
link_rtt=""

link_in() { ip netns exec "$link_ns" "$@"; }

# Makes the namespace and both paths (once), and sets the delay.
link_up() {  # rtt_ms
  local half
  half=$(awk -v r="$1" 'BEGIN { printf "%d", r / 2 }')
  if [ -z "$link_dir" ]; then
    link_dir=$(mktemp -d "${TMPDIR:-/tmp}/driveferry-link.XXXXXX")
    ip netns add "$link_ns" || die "cannot make the network namespace $link_ns (left from another run? ip netns del $link_ns)"
    ip link add dfv0 type veth peer name dfv1 &&
      ip link set dfv1 netns "$link_ns" &&
      ip addr add "$link_here/24" dev dfv0 && ip link set dfv0 up &&
      link_in ip addr add "$link_near/24" dev dfv1 && link_in ip link set dfv1 up &&
      link_in ip link set lo up &&
      ip tuntap add dev dft0 mode tap && link_in ip tuntap add dev dft1 mode tap ||
      die "cannot set up the link's devices"
    vde_switch --daemon --hub --tap dft0 --sock "$link_dir/switch" --pidfile "$link_dir/switch.pid" \
      </dev/null >"$link_dir/switch.log" 2>&1 || die "vde_switch did not start"
    link_sw_pid=$(cat "$link_dir/switch.pid")
    ip addr add 10.199.1.1/24 dev dft0 && ip link set dft0 up &&
      link_in ip addr add "$link_far/24" dev dft1 && link_in ip addr add "$link_upload/24" dev dft1 &&
      link_in ip link set dft1 up || die "cannot address the delayed link"
  fi
  if [ "$link_rtt" != "$1" ]; then
    link_filter_stop
    # wirefilter reads commands on standard input and ends at its end.
    # In a session of its own, whose id it writes down: the group is
    # stopped whole (sh, sleep, wirefilter).
    : >"$link_dir/wirefilter.pgid"
    link_in setsid -f sh -c "echo \$\$ >'$link_dir/wirefilter.pgid'; sleep infinity | exec wirefilter -v '$link_dir/switch:tap://dft1' -d $half" \
      </dev/null >"$link_dir/wirefilter.log" 2>&1
    local wait_pgid=$((SECONDS + 5))
    until [ -s "$link_dir/wirefilter.pgid" ]; do
      [ "$SECONDS" -lt "$wait_pgid" ] || die "wirefilter did not start"
      sleep 0.05
    done
    link_wf_pid=$(cat "$link_dir/wirefilter.pgid")
    link_rtt=$1
    local deadline=$((SECONDS + 10))
    until [ -n "$(link_probe)" ]; do
      [ "$SECONDS" -lt "$deadline" ] || die "the delayed link does not carry: $(cat "$link_dir/wirefilter.log")"
      sleep 0.2
    done
  fi
}

# One TCP connect's time over the delayed link, in ms (a connect is one
# round trip), or nothing when nothing answers.
link_probe() {
  python3 - "$link_far" <<'PY' 2>/dev/null
import socket, sys, time
s = socket.socket()
s.settimeout(2)
t = time.monotonic()
try:
    s.connect((sys.argv[1], 9))
except ConnectionRefusedError:
    print(round((time.monotonic() - t) * 1000, 1))
except OSError:
    pass
PY
}

link_filter_stop() {
  if [ -n "$link_wf_pid" ]; then kill -- "-$link_wf_pid" 2>/dev/null || true; fi
  link_wf_pid=""
  link_rtt=""
}

link_down() {
  [ -n "$link_dir" ] || return 0
  link_filter_stop
  if [ -n "$link_sw_pid" ]; then kill "$link_sw_pid" 2>/dev/null || true; fi
  link_sw_pid=""
  ip link del dft0 2>/dev/null || true
  ip link del dfv0 2>/dev/null || true
  ip netns del "$link_ns" 2>/dev/null || true
  rm -rf "$link_dir"
  link_dir=""
}
