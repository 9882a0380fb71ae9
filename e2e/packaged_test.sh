#!/usr/bin/env bash
# The Debian packages as an operator runs them: each host of the lab is a
# container with its own systemd (systemd-nspawn), booted in the host's network
# namespace, with the packages installed and their units enabled, so every
# restriction the units declare is in force. Judged by pings over the tunnels
# and by what the programs log.
# Usage: packaged_test.sh LOGDIR
#
#   1. The coordinator and three agents, each in a container: the mesh forms
#      and carries pings, the processes hold only what their units grant, and
#      an agent writes its figures where the node exporter reads them.
#   2. The coordinator is stopped and node 3 rebooted (container halted,
#      interface gone, namespace kept). Booted again, node 3 brings up its last
#      configuration and reaches nodes 1 and 2 within seconds, while its agent
#      fails to register and is restarted by its unit; the tunnels outlive
#      those restarts.
#
# The containers' root is a Debian system made once with debootstrap and kept
# in $TARVIK_E2E_CACHE (default /var/cache/tarvik-e2e); each container writes
# to an overlay of its own in LOGDIR, so a reboot keeps its files. Packages
# come from scripts/package, for this machine's architecture (build-package/,
# which scripts/package_test shares).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root_dir=$(cd "$here/.." && pwd)
# shellcheck source=scripts/lab.sh
source "$root_dir/scripts/lab.sh"

POLL=15
MARGIN=20
# A booted node reaches its peers in this time: boot, wg-quick, a handshake.
REBOOT_LIMIT=30
cache=${TARVIK_E2E_CACHE:-/var/cache/tarvik-e2e}
# What the containers hold besides a minimal Debian: an init, the tools the
# agent's package and the lab use, and their libraries.
include=systemd,systemd-sysv,dbus,iproute2,iputils-ping,wireguard-tools,wireguard-go,libcurl4,libsqlite3-0

fail() {
  lab_log "FAIL: $*"
  exit 1
}

lab_preflight
for t in systemd-nspawn debootstrap; do
  command -v "$t" >/dev/null || fail "missing $t: run scripts/setup --dev"
done

# base_image: the containers' read-only lower layer, made when missing. A
# debootstrap that fails leaves nothing behind; one that cannot reach the
# mirror is a skip, not a failure of ours.
base_image() {
  local hash base
  hash=$(echo "bookworm $include journal-console" | sha256sum | cut -c1-12)
  base=$cache/bookworm-$hash
  if [[ ! -d $base ]]; then
    lab_log "making the containers' root in $base (debootstrap, about a minute)"
    mkdir -p "$cache"
    rm -rf "$base.tmp"
    if ! debootstrap --variant=minbase --include="$include" bookworm "$base.tmp" \
      http://deb.debian.org/debian >"$LAB_DIR/debootstrap.log" 2>&1; then
      rm -rf "$base.tmp"
      if grep -q -E 'Failed getting release file|Temporary failure resolving|unable to connect' \
        "$LAB_DIR/debootstrap.log"; then
        lab_log "cannot reach Debian's mirror for the containers' root"
        exit 77
      fi
      fail "debootstrap failed, see $LAB_DIR/debootstrap.log"
    fi
    # Every log line also goes to the container's console, which the test
    # reads as a file.
    mkdir -p "$base.tmp/etc/systemd/journald.conf.d"
    printf '[Journal]\nForwardToConsole=yes\nMaxLevelConsole=info\n' \
      >"$base.tmp/etc/systemd/journald.conf.d/console.conf"
    mv "$base.tmp" "$base"
  fi
  echo "$base"
}

# nspawn needs this folder to be a mount of its own to clean up after itself.
nspawn_dir=/run/systemd/nspawn
nspawn_mounted=0
declare -A CT_PID=() CT_ROOT=()

# ct_make NAME PACKAGE: NAME's root, an overlay on the base, with PACKAGE
# installed and its unit enabled.
ct_make() {
  local name=$1 package=$2 dir=$LAB_DIR/$1
  mkdir -p "$dir/upper" "$dir/work" "$dir/root"
  mount -t overlay "tarvik-$name" -o "lowerdir=$BASE,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
  CT_ROOT[$name]=$dir/root
  systemd-nspawn -q --register=no --keep-unit --private-network -D "$dir/root" \
    --bind-ro="$DEBS:/mnt" sh -c "dpkg -i /mnt/${package}_*_$ARCH.deb" </dev/null >"$dir/install.log" 2>&1 || fail "$name: installing $package: $(cat "$dir/install.log")"
  echo "$name" >"$dir/root/etc/hostname"
  systemctl --root="$dir/root" enable "$package.service" >/dev/null 2>&1 ||
    fail "$name: cannot enable $package.service"
}

# ct_boot NAME NS: boots NAME in the network namespace NS; its console
# (systemd's status and every log line) goes to LOGDIR/NAME/console.log.
ct_boot() {
  local name=$1 ns=$2
  # A container keeps CAP_NET_ADMIN only when told to: a real host's systemd
  # has it, and the unit's own bounding set is what is tested.
  systemd-nspawn --register=no --keep-unit -D "${CT_ROOT[$name]}" --machine="$name" \
    --network-namespace-path="/run/netns/$ns" --capability=CAP_NET_ADMIN \
    -b -- systemd.firstboot=off \
    </dev/null >>"$LAB_DIR/$name/console.log" 2>&1 &
  CT_PID[$name]=$!
  LAB_HOST_PIDS+=($!)
}

# ct_halt NAME: a clean shutdown, as at a reboot; killed after 20 s.
ct_halt() {
  local name=$1 pid=${CT_PID[$1]:-}
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  local _
  for _ in $(seq 40); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  CT_PID[$name]=""
}

on_exit() {
  local rc=$1 name f
  for name in "${!CT_PID[@]}"; do ct_halt "$name"; done
  for name in "${!CT_ROOT[@]}"; do umount -l "${CT_ROOT[$name]}" 2>/dev/null; done
  ((!nspawn_mounted)) || umount -l "$nspawn_dir" 2>/dev/null
  if ((rc != 0 && rc != 77)); then
    [[ ! -s $LAB_DIR/reach ]] || lab_table 1 2 3 >&2
    for f in "$LAB_DIR"/*/console.log; do
      echo "---- ${f#"$LAB_DIR"/} (tarvik lines, last 20)" >&2
      grep -a tarvik "$f" | tail -n 20 >&2
    done
  fi
  return 0
}

lab_init "$1"
LAB_ON_EXIT=on_exit
if ! mountpoint -q "$nspawn_dir"; then
  mkdir -p "$nspawn_dir"
  mount -t tmpfs tarvik-nspawn "$nspawn_dir"
  nspawn_mounted=1
fi

BASE=$(base_image)
ARCH=$(dpkg --print-architecture)
"$root_dir/scripts/package" "$ARCH" >"$LAB_DIR/package.log" 2>&1 ||
  fail "scripts/package failed, see $LAB_DIR/package.log"
DEBS=$(tail -n 1 "$LAB_DIR/package.log")

ct_make coordinator tarvik-coordinator
cat >"${CT_ROOT[coordinator]}/etc/tarvik/coordinator.env" <<EOF
TARVIK_JOIN_KEY=$LAB_JOIN_KEY
TARVIK_COORDINATOR_OPTIONS=-listen $LAB_COORD_ADDR:$LAB_COORD_PORT -overlay $LAB_OVERLAY
EOF
for i in 1 2 3; do
  lab_add_node_link "$i"
  ct_make "node$i" tarvik-agent
  cat >"${CT_ROOT[node$i]}/etc/tarvik/agent.env" <<EOF
TARVIK_JOIN_KEY=$LAB_JOIN_KEY
TARVIK_AGENT_OPTIONS=-coordinator http://$LAB_COORD_ADDR:$LAB_COORD_PORT -apply live
EOF
done

# Phase 1: the mesh forms under the units.
ct_boot coordinator "$LAB_ID-lan"
LAB_COORD_PID=${CT_PID[coordinator]}
lab_wait 60 lab__coord_healthy || fail "the coordinator's unit did not answer /healthz"
t0=$(lab_now)
for i in 1 2 3; do ct_boot "node$i" "$(lab_node_ns "$i")"; done

# overlay_of I: node I's address, from its agent's last "joined mesh" line.
overlay_of() {
  grep -a -o "joined mesh as node$1 (overlay [0-9.]*" "$LAB_DIR/node$1/console.log" |
    tail -n 1 | sed 's/.*overlay //'
}
all_joined() {
  local i
  for i in 1 2 3; do
    LAB_OVERLAY_OF[$i]=$(overlay_of "$i")
    [[ -n ${LAB_OVERLAY_OF[$i]} ]] || return 1
  done
}
lab_wait 60 all_joined || fail "not every node's agent joined"
lab_wait $((POLL + MARGIN)) lab_reach_all 1 2 3 ||
  fail "no full reachability within $((POLL + MARGIN)) s of every agent joining"
lab_log "measured: mesh of three packaged nodes reachable $(lab_since "$t0") s after their boot"
lab_table 1 2 3

# pid_of NS COMM: the processes named COMM in the network namespace NS.
pid_of() {
  local pid
  for pid in $(ip netns pids "$1"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) != "$2" ]] || echo "$pid"
  done
}
# status_of NS COMM FIELD: FIELD of /proc/PID/status for the process COMM in
# the network namespace NS.
status_of() {
  local pid
  pid=$(pid_of "$1" "$2" | head -n 1)
  [[ -n $pid ]] || { echo "no $2 running"; return 0; }
  awk -v f="$3:" '$1 == f { print $2 }' "/proc/$pid/status"
}
# The processes hold what the units grant and nothing more: the coordinator no
# user of the host and no capability, the agent and the user-space WireGuard
# daemon it started CAP_NET_ADMIN (bit 12) alone; none can gain more.
check_granted() {
  local ns=$1 comm=$2 caps=$3 field got
  for field in CapBnd CapEff; do
    got=$(status_of "$ns" "$comm" "$field")
    [[ $got == "$caps" ]] || fail "$comm: $field is $got, not $caps"
  done
  [[ $(status_of "$ns" "$comm" NoNewPrivs) == 1 ]] || fail "$comm may gain privileges"
  [[ $(status_of "$ns" "$comm" Seccomp) == 2 ]] || fail "$comm runs without a system call filter"
}
check_granted "$LAB_ID-lan" tarvik-coordina 0000000000000000
uid=$(status_of "$LAB_ID-lan" tarvik-coordina Uid)
[[ $uid != 0 ]] || fail "the coordinator runs as root"
check_granted "$(lab_node_ns 1)" tarvik-agent 0000000000001000
check_granted "$(lab_node_ns 1)" wireguard-go 0000000000001000
lab_log "restrictions in force: coordinator uid $uid without capabilities, agent and wireguard-go with CAP_NET_ADMIN alone"

# The agent's unit made the node exporter's text file folder, which these
# nodes lack, and the agent writes its figures there for the exporter's own
# user to read.
prom=${CT_ROOT[node1]}/var/lib/prometheus/node-exporter/tarvik-agent.prom
figures_written() { grep -q -x 'tarvik_agent_peers{iface="tarvik0"} 2' "$prom" 2>/dev/null; }
lab_wait 5 figures_written || fail "node 1's agent did not write its 2 peers to $prom: $(head -c 2000 "$prom" 2>&1)"
[[ $(stat -c '%a %U' "$prom") == "644 root" && $(stat -c '%a' "${prom%/*}") == 755 ]] ||
  fail "$prom is $(stat -c '%a %U' "$prom") in a folder of mode $(stat -c '%a' "${prom%/*}")"
lab_log "node 1's agent writes its figures to /var/lib/prometheus/node-exporter/tarvik-agent.prom"

# Phase 2: the coordinator goes, then node 3 reboots.
ct_halt coordinator
ns3=$(lab_node_ns 3)
ct_halt node3
ip -n "$ns3" link del "$LAB_IFACE" 2>/dev/null || true
! ip -n "$ns3" link show "$LAB_IFACE" >/dev/null 2>&1 || fail "node 3's interface outlived its reboot"
lab_ping "$ns3" "${LAB_OVERLAY_OF[1]}" && fail "node 3 reaches node 1 with no interface"
fails_before=$(lab_count "$LAB_DIR/node3/console.log" 'register: ')
t0=$(lab_now)
ct_boot node3 "$ns3"
reaches_1_and_2() {
  lab_ping "$ns3" "${LAB_OVERLAY_OF[1]}" && lab_ping "$ns3" "${LAB_OVERLAY_OF[2]}"
}
lab_wait "$REBOOT_LIMIT" reaches_1_and_2 ||
  fail "node 3 does not reach nodes 1 and 2 within $REBOOT_LIMIT s of its boot with the coordinator down"
lab_log "measured: node 3 reaches nodes 1 and 2 $(lab_since "$t0") s after its boot, coordinator down"

# Its agent cannot register, ends, and is started again every 10 s; the
# interface, and the user-space daemon behind it, stay up through that.
daemon=$(pid_of "$ns3" wireguard-go)
[[ -n $daemon ]] || fail "no wireguard-go behind node 3's interface"
restarted() {
  (($(lab_count "$LAB_DIR/node3/console.log" 'register: ') >= fails_before + 2)) &&
    (($(lab_count "$LAB_DIR/node3/console.log" 'tarvik-agent.service: Scheduled restart job') >= 1))
}
lab_wait 40 restarted || fail "node 3's agent was not seen failing to register twice and restarted"
[[ $(pid_of "$ns3" wireguard-go) == "$daemon" ]] ||
  fail "node 3's wireguard-go did not outlive its agent's restart: was $daemon, now $(pid_of "$ns3" wireguard-go)"
reaches_1_and_2 || fail "node 3 lost its tunnels when its agent was restarted"
# The others still reach node 3 too: the data plane is whole.
lab_ping "$(lab_node_ns 1)" "${LAB_OVERLAY_OF[3]}" || fail "node 1 does not reach node 3"
lab_log "node 3's agent failed to register and was restarted; the tunnels held"
