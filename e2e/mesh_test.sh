#!/usr/bin/env bash
# End-to-end runs of the coordinator and agents on a lab of namespaces, with
# real WireGuard tunnels (wireguard-go) carrying pings between real stacks.
# Usage: mesh_test.sh CASE LOGDIR COORDINATOR AGENT
#   converge             all nodes and the advertised site reachable within one
#                        poll period and a margin after the last agent started
#   steady_state         then 60 s without a rewrite or an interface restart,
#                        the polls answered 304 (bytes the coordinator sent)
#                        over one kept-alive connection per agent
#   late_join            a third node reachable from all within about a poll
#   coordinator_restart  agents retry on 404, tunnels keep carrying traffic
#   rejoin               the same with agents run with -rejoin: every node is
#                        back in the restarted coordinator's table within
#                        30 s, by itself, and the tunnels carry pings again
#   state_restart        with a state file, a coordinator killed and started
#                        again goes on answering every node's polls; nobody
#                        registers again, and a fourth node joins and reaches
#                        the three
#   bad_subnet           a third node advertising a subnet WireGuard cannot
#                        read exits at once; the other two carry traffic
#                        throughout
#   reaper               a SIGKILLed node is reaped 180-210 s after its last
#                        poll and the others drop it (about four minutes); in
#                        live mode, without losing a ping between them
#   live_changes         in live mode, a join and a re-registration with a new
#                        subnet lose no ping between two nodes that stay, and
#                        the subnet's route is in their kernels after it
#   tls_proxy            the coordinator behind HAProxy, which terminates TLS
#                        and sends a PROXY header: all reachable as in
#                        converge, and every node's first endpoint is its own
#                        LAN address
#   tls_relay            the same front without the header: every node's first
#                        endpoint is the front's own address, and no tunnel
#                        carries a ping
#   metrics              Prometheus scrapes the coordinator's -metrics page and,
#                        through a node exporter per node, each agent's
#                        -metrics-file: what it reads (nodes, polls, applies,
#                        peers, the last poll's time) is what the mesh did,
#                        and the alerting rules load and stay quiet
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lab.sh
source "$here/../scripts/lab.sh"

case_name=$1
LAB_COORDINATOR=$3
LAB_AGENT=$4
POLL=15
# Time for a wg-quick restart, a handshake and a ping or two.
MARGIN=20

case $case_name in
  tls_proxy) LAB_FRONT=proxy ;;
  tls_relay) LAB_FRONT=relay ;;
  *) LAB_FRONT="" ;;
esac

lab_preflight
if [[ $case_name == metrics ]]; then
  for t in prometheus prometheus-node-exporter promtool curl jq; do
    command -v "$t" >/dev/null || {
      lab_log "missing $t: run scripts/setup --dev"
      exit 77
    }
  done
fi
lab_init "$2"

fail() {
  lab_log "FAIL: $*"
  exit 1
}

# On a failure the reachability table and each log's tail go to the output.
on_exit() {
  (($1 != 0 && $1 != 77)) || return 0
  [[ ! -s $LAB_DIR/reach ]] || lab_table "${nodes[@]}" >&2
  local f
  for f in "$LAB_DIR"/coordinator.log "$LAB_DIR"/haproxy.log "$LAB_DIR"/node*/agent.log \
    "$LAB_DIR"/prometheus.log; do
    [[ -e $f ]] || continue
    echo "---- ${f#"$LAB_DIR"/} (last 15 lines)" >&2
    tail -n 15 "$f" >&2
  done
}
LAB_ON_EXIT=on_exit

nodes=()

# add_nodes I...: namespaces for the nodes named, a site behind node 1.
add_nodes() {
  local i
  for i in "$@"; do
    lab_add_node "$i"
    [[ $i != 1 ]] || lab_add_site 1
  done
}
# start_agents I...: their agents, one after another; node 1 advertises its
# site. Returns once every one has logged its overlay address.
start_agents() {
  local i
  for i in "$@"; do
    if [[ $i == 1 ]]; then
      lab_start_agent 1 "$(lab_site_net 1)"
    else
      lab_start_agent "$i"
    fi
    nodes+=("$i")
  done
  lab_wait_joined 15 "$@" || fail "not every agent of ${*} logged its overlay address"
}

# wait_reach LIMIT WHAT: until every node reaches every other and the site.
wait_reach() {
  local t0
  t0=$(lab_now)
  lab_wait "$1" lab_reach_all "${nodes[@]}" || fail "$2: not all reachable within $1 s"
  lab_log "$2: all reachable after $(lab_since "$t0") s of waiting"
}

# applied I EPOCH PEERS: node I's last "mesh updated" line reports EPOCH, PEERS.
last_update() { grep -E 'mesh updated: ' "$(lab_agent_log "$1")" | tail -n 1; }
applied() {
  [[ $(last_update "$1") == *"mesh updated: $3 peer(s) connected (epoch $2)" ]]
}
all_applied() {
  local epoch=$1 peers=$2 i
  shift 2
  for i in "$@"; do applied "$i" "$epoch" "$peers" || return 1; done
}

# state I: what shows a rewrite or restart of node I's interface: the conf
# file's inode and modification time, its "mesh updated" count, wg-quick calls.
state() {
  local conf
  conf=$(lab_conf "$1")
  echo "$(stat -c '%i %.9Y' "$conf") updates=$(lab_count "$(lab_agent_log "$1")" 'mesh updated: ')" \
    "wg-quick=$(wc -l <"$(lab_node_dir "$1")/wg-quick.calls")"
}

# ping_start FROM TO: 100 echo requests a second from node FROM to node TO's
# overlay address, in runs of 2 s, until ping_stop, which prints how many were
# sent and how many answered. The runs end with their last answer in, so no
# request is counted lost for being in flight at the end.
ping_start() {
  local ns addr
  ns=$(lab_node_ns "$1")
  addr=$(lab_overlay_ip "$2")
  : >"$LAB_DIR/ping"
  rm -f "$LAB_DIR/ping.stop"
  (
    while [[ ! -e $LAB_DIR/ping.stop ]]; do
      ip netns exec "$ns" ping -n -q -i 0.01 -c 200 -W 1 "$addr" |
        grep 'packets transmitted' >>"$LAB_DIR/ping" || true
    done
  ) &
  PING_PID=$!
  LAB_HOST_PIDS+=($!)
}
ping_stop() {
  touch "$LAB_DIR/ping.stop"
  wait "$PING_PID" || true
  awk '{ sent += $1; got += $4 } END { print sent + 0, got + 0 }' "$LAB_DIR/ping"
}
# no_loss WHAT SENT GOT
no_loss() {
  lab_log "measured: $1: $3 of $2 pings at 100 Hz answered"
  (($2 > 0 && $2 == $3)) || fail "$1: $(($2 - $3)) of $2 pings lost"
}

# ups I: how many times node I's interface was brought up.
ups() { grep -c ' up ' "$(lab_node_dir "$1")/wg-quick.calls" || true; }
# routed I CIDR: node I's kernel routes CIDR over the tunnel interface.
routed() { [[ -n $(ip -n "$(lab_node_ns "$1")" route show dev "$LAB_IFACE" "$2") ]]; }
reaches() { lab_ping "$(lab_node_ns "$1")" "$2"; }

pubkey() { sed -n 's/.*identity: .*  pubkey=\(.*\)$/\1/p' "$(lab_agent_log "$1")" | tail -n 1; }

converge() {
  local t0
  lab_start_coordinator
  add_nodes 1 2 3
  start_agents 1 2 3
  t0=$(lab_now)
  lab_wait $((POLL + MARGIN)) lab_reach_all "${nodes[@]}" ||
    fail "no full reachability within $((POLL + MARGIN)) s of the last agent's start"
  lab_log "measured: convergence $(lab_since "$t0") s (last agent start to full reachability)"
  lab_wait 5 all_applied 3 2 "${nodes[@]}" ||
    fail "not every agent reports 2 peers at epoch 3"
}

case_converge() {
  converge
  lab_table "${nodes[@]}"
}

# The bytes the coordinator has sent on each of its connections, "peer bytes"
# a line, from the kernel's own count.
coordinator_sent() {
  ip netns exec "$LAB_ID-lan" ss -tinH state established "( sport = :$LAB_COORD_PORT )" |
    awk '/^[0-9]/ { peer = $4 } /bytes_acked:/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^bytes_acked:/) { split($i, kv, ":"); print peer, kv[2] } }'
}

case_steady_state() {
  converge
  local i before=() now key snap sent0 sent1 written
  for i in "${nodes[@]}"; do before[$i]=$(state "$i"); done
  key=$(sed -n 's/.*identity: .*pubkey=//p' "$LAB_DIR/node1/agent.log" | head -1)
  # One whole reply, head and gzip body, as the agents ask for it.
  snap=$(ip netns exec "$LAB_ID-lan" curl -sS --noproxy '*' -o /dev/null -H 'Accept-Encoding: gzip' \
    -w '%{size_header} %{size_download}' -G --data-urlencode "pubkey=$key" \
    "http://$LAB_COORD_ADDR:$LAB_COORD_PORT/poll" | awk '{ print $1 + $2 }')
  sent0=$(coordinator_sent)
  lab_log "watching 60 s for rewrites and restarts"
  sleep 60
  sent1=$(coordinator_sent)
  # Every agent polled over the one connection it had before: the same
  # client addresses and ports, one per node, at both ends of the minute.
  local conns0 conns1
  conns0=$(awk '{ print $1 }' <<<"$sent0" | sort)
  conns1=$(awk '{ print $1 }' <<<"$sent1" | sort)
  lab_log "connections to the coordinator: before '${conns0//$'\n'/ }', after '${conns1//$'\n'/ }'"
  [[ -n $conns0 && $conns0 == "$conns1" && $(wc -l <<<"$conns1") -eq ${#nodes[@]} ]] ||
    fail "the agents did not keep one connection each through a minute of polls"
  for i in "${nodes[@]}"; do
    now=$(state "$i")
    [[ $now == "${before[$i]}" ]] ||
      fail "node $i touched its interface in a steady mesh: before '${before[$i]}', after '$now'"
  done
  lab_reach_all "${nodes[@]}" || fail "a steady mesh lost reachability"
  # Four or five polls of each node fell in the window. Answered 304, they
  # take some 90 bytes each; one answered with a snapshot alone would take
  # $snap, so no connection may have been sent that much.
  written=$(awk 'NR == FNR { start[$1] = $2; next } { d = $2 - start[$1]; sum += d; if (d > most) most = d }
    END { print sum + 0, most + 0 }' <(echo "$sent0") <(echo "$sent1"))
  lab_log "the coordinator sent ${written% *} bytes in 60 s of polls, at most ${written#* } on one connection; one snapshot is $snap bytes"
  ((snap > 0 && ${written#* } < snap)) ||
    fail "polls of a steady mesh were answered with whole snapshots (${written#* } bytes in 60 s on one connection)"
}

case_late_join() {
  lab_start_coordinator
  add_nodes 1 2 3
  start_agents 1 2
  wait_reach $((POLL + MARGIN)) "two nodes"
  lab_wait 5 all_applied 2 1 1 2 || fail "nodes 1 and 2 do not report 1 peer at epoch 2"
  local t0
  t0=$(lab_now)
  start_agents 3
  lab_wait $((POLL + MARGIN)) lab_reach_all "${nodes[@]}" ||
    fail "late node 3 not reachable by all within $((POLL + MARGIN)) s"
  lab_log "measured: late join $(lab_since "$t0") s (agent start to full reachability)"
  lab_wait 5 all_applied 3 2 "${nodes[@]}" || fail "not every agent reports 2 peers at epoch 3"
  lab_table "${nodes[@]}"
}

case_coordinator_restart() {
  converge
  local i before=() joins t0
  for i in "${nodes[@]}"; do before[$i]=$(state "$i"); done
  joins=$(lab_count "$LAB_DIR/coordinator.log" 'join: ')
  lab_stop_coordinator
  lab_start_coordinator
  t0=$(lab_now)
  local retry='poll: poll returned 404 Not Found \(retrying\)'
  for i in "${nodes[@]}"; do
    lab_wait $((POLL + 10)) lab__log_has "$(lab_agent_log "$i")" "$retry" ||
      fail "node $i did not log the 404 retry line"
  done
  lab_log "every agent logs the 404 retry line $(lab_since "$t0") s after the restart"
  # Retries keep coming about every 5 s; nothing re-registers or restarts.
  local counts=()
  for i in "${nodes[@]}"; do counts[$i]=$(lab_count "$(lab_agent_log "$i")" "$retry"); done
  sleep 12
  for i in "${nodes[@]}"; do
    (($(lab_count "$(lab_agent_log "$i")" "$retry") >= counts[i] + 2)) ||
      fail "node $i retried fewer than twice in 12 s"
    [[ $(state "$i") == "${before[$i]}" ]] || fail "node $i touched its interface after the restart"
  done
  [[ $(lab_count "$LAB_DIR/coordinator.log" 'join: ') == "$joins" ]] ||
    fail "an agent registered again with the restarted coordinator"
  lab_reach_all "${nodes[@]}" || fail "tunnels stopped carrying traffic after the coordinator restart"
  lab_table "${nodes[@]}"
}

# rejoined N: the coordinator's log holds N "join:" lines or more.
rejoined() { (($(lab_count "$LAB_DIR/coordinator.log" 'join: ') >= $1)); }

case_rejoin() {
  LAB_AGENT_OPTIONS=(-rejoin)
  converge
  local i joins t0 updates=()
  for i in "${nodes[@]}"; do updates[$i]=$(lab_count "$(lab_agent_log "$i")" 'mesh updated: '); done
  joins=$(lab_count "$LAB_DIR/coordinator.log" 'join: ')
  lab_stop_coordinator
  lab_start_coordinator
  t0=$(lab_now)
  lab_wait 30 rejoined $((joins + ${#nodes[@]})) ||
    fail "not every node registered again within 30 s of the coordinator's restart"
  lab_log "measured: every node back in the table $(lab_since "$t0") s after the coordinator's restart"
  local after
  after=$(tail -n +$((joins + 1)) <(grep -E 'join: ' "$LAB_DIR/coordinator.log"))
  for i in "${nodes[@]}"; do
    grep -q -E "join: node$i -> " <<<"$after" || fail "node $i is not among the new joins: $after"
    [[ $(lab_count "$(lab_agent_log "$i")" 'rejoined mesh as ') == 1 ]] ||
      fail "node $i did not log one rejoined line"
    lab__log_has "$(lab_agent_log "$i")" 'rejoin: the coordinator no longer knows this node' ||
      fail "node $i did not log why it registered again"
    ! exited "${LAB_AGENT_PID[$i]}" || fail "node $i's agent exited"
  done
  # lab_reach_all takes each node's address from its last "joined" line,
  # which is now the rejoined one.
  wait_reach $((POLL + MARGIN)) "after the rejoin"
  for i in "${nodes[@]}"; do
    (($(lab_count "$(lab_agent_log "$i")" 'mesh updated: ') > updates[i])) ||
      fail "node $i applied nothing after it registered again"
    grep -q -x "Address = $(lab_overlay_ip "$i")/32" "$(lab_conf "$i")" ||
      fail "node $i's configuration does not hold its new address $(lab_overlay_ip "$i")"
  done
}

case_state_restart() {
  LAB_COORD_STATE=$LAB_DIR/state.db
  lab_start_coordinator
  add_nodes 1 2 3 4
  start_agents 1 2 3
  wait_reach $((POLL + MARGIN)) "three nodes"
  lab_wait 5 all_applied 3 2 "${nodes[@]}" || fail "not every agent reports 2 peers at epoch 3"
  local i before=() lines=() joins t0
  for i in "${nodes[@]}"; do
    before[$i]=$(state "$i")
    lines[$i]=$(wc -l <"$(lab_agent_log "$i")")
  done
  joins=$(lab_count "$LAB_DIR/coordinator.log" 'join: ')
  lab_stop_coordinator KILL
  lab_start_coordinator
  t0=$(lab_now)
  # A poll period and a margin: every agent polls at least once. A poll in
  # the moment the coordinator was down fails to connect and is retried 5 s
  # later; none may be refused.
  sleep $((POLL + 5))
  for i in "${nodes[@]}"; do
    ! tail -n "+$((lines[i] + 1))" "$(lab_agent_log "$i")" | grep -q 'poll: poll returned' ||
      fail "node $i had a poll refused after the restart"
    [[ $(state "$i") == "${before[$i]}" ]] || fail "node $i touched its interface after the restart"
  done
  [[ $(lab_count "$LAB_DIR/coordinator.log" 'join: ') == "$joins" ]] ||
    fail "an agent registered again with the restarted coordinator"
  lab_reach_all "${nodes[@]}" || fail "tunnels stopped carrying traffic after the restart"
  lab_log "no poll refused and no interface touched $(lab_since "$t0") s after the restart"

  # The epoch goes on: a fourth node makes it 4, which every agent's next
  # poll brings.
  start_agents 4
  [[ $(lab_count "$LAB_DIR/coordinator.log" 'join: node4 -> ') == 1 ]] ||
    fail "node 4 did not join the restarted coordinator"
  t0=$(lab_now)
  lab_wait $((POLL + MARGIN)) lab_reach_all "${nodes[@]}" ||
    fail "node 4 not reachable by all within $((POLL + MARGIN)) s"
  lab_log "measured: join after the restart $(lab_since "$t0") s (agent start to full reachability)"
  lab_wait 5 all_applied 4 3 "${nodes[@]}" || fail "not every agent reports 3 peers at epoch 4"
  lab_table "${nodes[@]}"
}

# exited PID: the process is gone or a zombie waiting to be reaped.
exited() {
  local st
  st=$(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null) || return 0
  [[ -z $st || $st == Z ]]
}

case_bad_subnet() {
  lab_start_coordinator
  add_nodes 1 2 3
  start_agents 1 2
  wait_reach $((POLL + MARGIN)) "two nodes"
  lab_wait 5 all_applied 2 1 1 2 || fail "nodes 1 and 2 do not report 1 peer at epoch 2"
  local i before=() t0 rc=0 log3 rounds=0 end
  for i in 1 2; do before[$i]=$(state "$i"); done

  lab_start_agent 3 10.20.0.0/33
  t0=$(lab_now)
  lab_wait 5 exited "${LAB_AGENT_PID[3]}" || fail "node 3 still runs 5 s after its start"
  wait "${LAB_AGENT_PID[3]}" || rc=$?
  LAB_AGENT_PID[3]=""
  lab_log "measured: node 3 exited with status $rc within $(lab_since "$t0") s of its start"
  ((rc == 1)) || fail "node 3 exited with status $rc, not 1"
  log3=$(lab_agent_log 3)
  [[ $(wc -l <"$log3") == 1 &&
    $(cat "$log3") == *' bad subnet "10.20.0.0/33": prefix length out of range' ]] ||
    fail "node 3 did not log the one fatal line: $(cat "$log3")"
  [[ -z $(ls -A "$(lab_node_dir 3)/etc-wireguard") ]] || fail "node 3 wrote into /etc/wireguard"
  (($(lab_count "$LAB_DIR/coordinator.log" 'join: node3 ') == 0)) || fail "node 3 registered"

  # A whole poll period of the others, and a margin: had node 3 joined, both
  # would have rewritten their files and restarted their interfaces by now.
  end=$((SECONDS + POLL + 5))
  while ((SECONDS < end)); do
    lab_reach_all 1 2 || fail "nodes 1 and 2 stopped carrying traffic after node 3's start"
    rounds=$((rounds + 1))
    sleep 1
  done
  for i in 1 2; do
    [[ $(state "$i") == "${before[$i]}" ]] || fail "node $i touched its interface"
  done
  lab_log "nodes 1 and 2 answered all $rounds rounds of pings over $((POLL + 5)) s"
  lab_table 1 2
}

case_reaper() {
  LAB_AGENT_OPTIONS=(-apply live)
  converge
  local key3 ip3 t0 elapsed sent got
  ping_start 1 2
  key3=$(pubkey 3)
  ip3=$(lab_overlay_ip 3)
  [[ -n $key3 ]] || fail "no identity line from node 3"
  grep -q -F "$key3" "$(lab_conf 1)" || fail "node 1's configuration lacks node 3 before the kill"
  lab_kill_agent 3 KILL
  t0=$(lab_now)
  nodes=(1 2)
  lab_log "node 3's agent killed; waiting up to 215 s for the reaper"
  lab_wait 215 lab__log_has "$LAB_DIR/coordinator.log" "reap: node3 \\($ip3\\) idle" ||
    fail "node 3 was not reaped within 215 s"
  elapsed=$(lab_since "$t0")
  lab_log "measured: reaped $elapsed s after the kill"
  # Its last poll was at most one poll period before the kill.
  awk -v e="$elapsed" -v p="$POLL" 'BEGIN { exit !(e >= 180 - p - 2 && e <= 212) }' ||
    fail "reaped $elapsed s after the kill, outside 180-210 s after its last poll"
  lab_wait $((POLL + 10)) all_applied 4 1 1 2 ||
    fail "nodes 1 and 2 did not log 1 peer at epoch 4 after the reap"
  for i in 1 2; do
    ! grep -q -F "$key3" "$(lab_conf "$i")" || fail "node $i still has node 3's peer section"
    ! routed "$i" "$ip3" || fail "node $i still routes node 3's address"
    (($(ups "$i") == 1)) || fail "node $i restarted its interface"
  done
  read -r sent got < <(ping_stop)
  no_loss "node 1 to node 2 through the reap" "$sent" "$got"
  lab_reach_all 1 2 || fail "nodes 1 and 2 lost each other after the reap"
  lab_table 1 2
}

case_live_changes() {
  LAB_AGENT_OPTIONS=(-apply live)
  lab_start_coordinator
  add_nodes 1 2 3
  lab_add_site 3
  start_agents 1 2
  wait_reach $((POLL + MARGIN)) "two nodes"
  lab_wait 5 all_applied 2 1 1 2 || fail "nodes 1 and 2 do not report 1 peer at epoch 2"
  local i t0 sent got ip3 site3
  site3=$(lab_site_net 3)
  ping_start 1 2

  t0=$(lab_now)
  lab_start_agent 3
  nodes+=(3)
  lab_wait_joined 15 3 || fail "node 3 did not log its overlay address"
  ip3=$(lab_overlay_ip 3)
  for i in 1 2; do
    lab_wait $((POLL + MARGIN)) reaches "$i" "$ip3" || fail "node $i does not reach node 3"
  done
  lab_log "measured: join $(lab_since "$t0") s (agent start to reached by both)"
  lab_wait 5 all_applied 3 2 1 2 || fail "nodes 1 and 2 do not report 2 peers at epoch 3"

  # The same node, key and address, now routing its site: the epoch stays.
  lab_kill_agent 3 TERM
  t0=$(lab_now)
  lab_start_agent 3 "$site3"
  for i in 1 2; do
    lab_wait $((POLL + MARGIN)) routed "$i" "$site3" || fail "node $i has no route to $site3"
  done
  lab_log "measured: new subnet $(lab_since "$t0") s (agent start to routed by both)"
  lab_wait 10 lab_reach_all "${nodes[@]}" || fail "not all reachable after node 3's new subnet"
  for i in 1 2; do
    [[ $(last_update "$i") == *"(epoch 3)" ]] || fail "node $i: the epoch moved: $(last_update "$i")"
    (($(ups "$i") == 1)) || fail "node $i restarted its interface"
  done
  read -r sent got < <(ping_stop)
  no_loss "node 1 to node 2 through a join and a new subnet" "$sent" "$got"
  lab_table "${nodes[@]}"
}

# first_endpoint I J: the Endpoint line of node J's section in node I's file,
# which is the first endpoint the coordinator gave for J.
first_endpoint() {
  sed -n "/^\[Peer\] # node$2\$/,/^\$/s/^Endpoint = //p" "$(lab_conf "$1")"
}
lan_endpoint() { echo "$(lab_node_lan_ip "$1"):$LAB_WG_PORT"; }
front_endpoint() { echo "127.0.0.1:$LAB_WG_PORT"; }

# check_endpoints WANT WHAT: every node has every other node J at the endpoint
# the function WANT names for J, which is J's WHAT.
check_endpoints() {
  local i j got want
  for i in "${nodes[@]}"; do
    for j in "${nodes[@]}"; do
      [[ $i != "$j" ]] || continue
      got=$(first_endpoint "$i" "$j")
      want=$("$1" "$j")
      [[ $got == "$want" ]] || fail "node $i has node $j at endpoint '$got', not $want"
    done
  done
  lab_log "every node has every other at its $2"
}

case_tls_proxy() {
  converge
  check_endpoints lan_endpoint "LAN address"
  lab_table "${nodes[@]}"
}

# Without the header the coordinator sees each registration come from the
# front, on 127.0.0.1, and gives that address out first: no tunnel comes up.
case_tls_relay() {
  lab_start_coordinator
  add_nodes 1 2 3
  start_agents 1 2 3
  lab_wait $((POLL + 5)) all_applied 3 2 "${nodes[@]}" ||
    fail "not every agent reports 2 peers at epoch 3"
  check_endpoints front_endpoint "front's address"
  # Node 1 reaches its site directly; the table's 8 other paths need a tunnel.
  local _ failed
  for _ in 1 2 3; do
    lab_reach_all "${nodes[@]}" || true
    failed=$(lab_count "$LAB_DIR/reach" ' FAIL$')
    ((failed == 8)) || fail "$failed of 8 paths over tunnels to the front's address failed, not all"
    sleep 1
  done
  lab_table "${nodes[@]}"
}

# Prometheus and one node exporter per node, in the LAN namespace beside the
# coordinator, on ports of their own (the namespace has nothing else on
# them); each agent writes its file into its node's folder, which the
# exporter of that node reads.
PROM_PORT=19090
COORD_METRICS=127.0.0.1:19091
exporter_port() { echo $((19100 + $1)); }
textfile_dir() { echo "$(lab_node_dir "$1")/textfile"; }

start_prometheus() {
  local i targets=""
  for i in "$@"; do
    mkdir -p "$(textfile_dir "$i")"
    ip netns exec "$LAB_ID-lan" prometheus-node-exporter \
      --web.listen-address="127.0.0.1:$(exporter_port "$i")" \
      --collector.disable-defaults --collector.textfile \
      --collector.textfile.directory="$(textfile_dir "$i")" \
      </dev/null >>"$LAB_DIR/node-exporter$i.log" 2>&1 &
    LAB_HOST_PIDS+=($!)
    targets+="
      - targets: ['127.0.0.1:$(exporter_port "$i")']
        labels: {node: node$i}"
  done
  cat >"$LAB_DIR/prometheus.yml" <<END
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $here/../deploy/tarvik.rules.yml
scrape_configs:
  - job_name: tarvik-coordinator
    static_configs:
      - targets: ['$COORD_METRICS']
  - job_name: node
    static_configs:$targets
END
  ip netns exec "$LAB_ID-lan" prometheus --config.file="$LAB_DIR/prometheus.yml" \
    --storage.tsdb.path="$LAB_DIR/prometheus-data" --web.listen-address="127.0.0.1:$PROM_PORT" \
    </dev/null >>"$LAB_DIR/prometheus.log" 2>&1 &
  PROM_PID=$!
  LAB_HOST_PIDS+=($!)
  lab_wait 30 prom_ready || fail "Prometheus did not come up, see $LAB_DIR/prometheus.log"
}
lan_get() { ip netns exec "$LAB_ID-lan" curl -sS --noproxy '*' --max-time 3 "$@"; }
prom_ready() {
  kill -0 "$PROM_PID" 2>/dev/null || fail "Prometheus exited, see $LAB_DIR/prometheus.log"
  [[ $(lan_get "http://127.0.0.1:$PROM_PORT/-/ready" 2>/dev/null) == *Ready* ]]
}
# prom_query EXPR: the value of EXPR's first sample now, empty when it has none.
prom_query() {
  lan_get -G --data-urlencode "query=$1" "http://127.0.0.1:$PROM_PORT/api/v1/query" |
    jq -r '.data.result[0].value[1] // empty'
}
# prom_is EXPR WANT: EXPR's value is WANT; the last value read is in PROM_LAST.
prom_is() {
  PROM_LAST=$(prom_query "$1")
  [[ $PROM_LAST == "$2" ]]
}
# expect LIMIT EXPR WANT: within LIMIT seconds EXPR reads WANT.
expect() {
  lab_wait "$1" prom_is "$2" "$3" || fail "Prometheus reads $2 = '$PROM_LAST', not $3"
  lab_log "Prometheus reads $2 = $3"
}

case_metrics() {
  LAB_COORD_OPTIONS=(-metrics "$COORD_METRICS")
  lab_start_coordinator
  add_nodes 1 2 3
  start_prometheus 1 2 3
  local i t0
  for i in 1 2 3; do
    LAB_AGENT_OPTIONS=(-metrics-file "$(textfile_dir "$i")/tarvik-agent.prom")
    lab_start_agent "$i"
    nodes+=("$i")
  done
  t0=$(lab_now)
  lab_wait_joined 15 "${nodes[@]}" || fail "not every agent logged its overlay address"
  lab_wait $((POLL + MARGIN)) all_applied 3 2 "${nodes[@]}" ||
    fail "not every agent reports 2 peers at epoch 3"

  # Every target scraped, the table as registered, every node's peers in force.
  expect 10 'count(up == 1)' 4
  expect 5 'tarvik_nodes' "$(lab_count "$LAB_DIR/coordinator.log" 'join: ')"
  expect 5 'tarvik_registrations_total{outcome="admitted"}' 3
  expect 5 'count(tarvik_agent_peers == 2)' 3
  # Applies: one for each "mesh updated" line of the node, all by restart.
  for i in "${nodes[@]}"; do
    expect 5 "tarvik_agent_applies_total{node=\"node$i\",mode=\"restart\",outcome=\"ok\"}" \
      "$(lab_count "$(lab_agent_log "$i")" 'mesh updated: ')"
  done
  expect 5 'sum(tarvik_agent_applies_total{outcome="failed"}) + sum(tarvik_agent_applies_total{mode="live"})' 0
  # Once every agent has polled again, its polls are answered 304. The
  # coordinator answered exactly the polls the agents counted, each kind
  # alike: both read at one instant, between two polls.
  expect $((POLL + 10)) 'count(tarvik_agent_polls_total{outcome="not_modified"} > 0)' 3
  local changed='sum(tarvik_polls_total{code="200"}) - sum(tarvik_agent_polls_total{outcome="changed"})'
  local same='sum(tarvik_polls_total{code="304"}) - sum(tarvik_agent_polls_total{outcome="not_modified"})'
  lab_wait 20 prom_is "($changed == 0) and ($same == 0)" 0 ||
    fail "the coordinator's polls answered 200 and 304 less the agents' are $(prom_query "$changed") and $(prom_query "$same"), not 0 and 0"
  expect 5 'sum(tarvik_polls_total{code=~"404|other"}) + sum(tarvik_agent_polls_total{outcome=~"unknown_node|failed"})' 0
  lab_log "measured: $(prom_query 'sum(tarvik_polls_total)') polls, by Prometheus, $(lab_since "$t0") s after the agents' start"

  # The last poll's time: within a poll period and a margin of now, as
  # Prometheus reads it and as the file holds it.
  expect 5 'count(time() - tarvik_agent_last_poll_success_timestamp_seconds < '$((POLL + 5))')' 3
  local file polled now
  for i in "${nodes[@]}"; do
    file=$(textfile_dir "$i")/tarvik-agent.prom
    polled=$(sed -n 's/^tarvik_agent_last_poll_success_timestamp_seconds{iface="tarvik0"} //p' "$file")
    now=$(date +%s.%N)
    awk -v p="$polled" -v n="$now" -v lim=$((POLL + 5)) 'BEGIN { exit !(p <= n && n - p < lim) }' ||
      fail "node $i's file says its last poll was at '$polled', now is $now"
    promtool check metrics <"$file" >"$LAB_DIR/promtool-node$i.log" 2>&1 ||
      fail "promtool check metrics on node $i's file: $(cat "$LAB_DIR/promtool-node$i.log")"
  done
  lan_get "http://$COORD_METRICS/metrics" >"$LAB_DIR/coordinator.metrics" ||
    fail "the coordinator's /metrics did not answer"
  promtool check metrics <"$LAB_DIR/coordinator.metrics" >"$LAB_DIR/promtool-coordinator.log" 2>&1 ||
    fail "promtool check metrics on the coordinator's page: $(cat "$LAB_DIR/promtool-coordinator.log")"
  lab_log "promtool check metrics passes the coordinator's page and the three agents' files"

  # The rules load, evaluate on these series, and none fires.
  local rules alerts
  rules=$(lan_get "http://127.0.0.1:$PROM_PORT/api/v1/rules" |
    jq -r '[.data.groups[].rules[] | select(.health == "ok")] | length')
  [[ $rules == 6 ]] || fail "$rules of the 6 alerting rules evaluate"
  alerts=$(lan_get "http://127.0.0.1:$PROM_PORT/api/v1/alerts" | jq -r '[.data.alerts[].labels.alertname] | join(" ")')
  [[ -z $alerts ]] || fail "alerts on a healthy mesh: $alerts"
  lab_log "the 6 alerting rules evaluate, and none fires"
}

"case_$case_name"
lab_log "PASS $case_name"
