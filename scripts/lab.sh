# shellcheck shell=bash
# The lab: a small network of hosts on one machine, made of network namespaces,
# for the demo and the end-to-end tests. Source it, then call lab_init.
#
#   LAN 10.231.0.0/24: a bridge in the namespace <id>-lan, which also holds the
#   coordinator at 10.231.0.1:7777. Node i is the namespace <id>-n<i>, joined to
#   the bridge by a veth pair, at 10.231.0.(10+i). Each node has a keeper process
#   that owns the node's private mount namespace: /etc/wireguard and
#   /var/run/wireguard there are folders of the lab, so every agent keeps its own
#   key, configuration file and userspace control socket although all of them
#   use the same interface name. A site behind node i is the namespace <id>-s<i>
#   with the host 10.232.i.2, reached through node i at 10.232.i.1.
#
# LAB_FRONT, set before lab_preflight and lab_init, puts the coordinator where
# it stands on a public address: behind a TLS terminator on the same host. The
# coordinator then listens on 127.0.0.1:7777 inside <id>-lan, and HAProxy there
# takes TLS on 10.231.0.1:443 with a certificate from a CA made for this lab
# and relays each connection to it. Each node trusts that CA in its private
# mount namespace only, where a file holding it is bound over the system's CA
# bundle; the host's bundle is never touched. LAB_FRONT=proxy has HAProxy start
# every relayed connection with a PROXY header (version 2) naming the client;
# LAB_FRONT=relay relays the bytes alone, so every node seems to come from
# 127.0.0.1.
#
# Everything the lab starts is killed and every namespace removed on exit, also
# after an error or a signal (lab_init installs the traps). No traffic leaves
# the lab's namespaces: none of them has a route to the outside.

LAB_COORD_ADDR=10.231.0.1
LAB_COORD_PORT=7777
LAB_OVERLAY=100.96.0.0/16
LAB_IFACE=tarvik0
LAB_WG_PORT=51820
LAB_FRONT_PORT=443
LAB_AGENT_OPTIONS=()
LAB_COORD_OPTIONS=()
# Where Debian's libcurl, and so the agent, looks for trusted CAs.
LAB_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt

lab_log() { printf '%s [lab] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
lab_die() {
  lab_log "error: $*"
  exit 1
}

lab_now() { date +%s.%N; }
# lab_since T: seconds since the lab_now reading T, one decimal.
lab_since() { awk -v a="$1" -v b="$(lab_now)" 'BEGIN { printf "%.1f", b - a }'; }

# lab_preflight: exits 77 (a skip to CTest) when this machine cannot hold a lab.
lab_preflight() {
  local why=""
  [[ $EUID -eq 0 ]] || why="needs root"
  [[ -n $why || -c /dev/net/tun ]] || why="no /dev/net/tun (wireguard-go needs it)"
  [[ -n $why || -d /etc/wireguard ]] || why="no /etc/wireguard (install wireguard-tools)"
  local t
  local tools=(ip wg wg-quick wireguard-go ping unshare nsenter)
  case ${LAB_FRONT:-} in
    "") ;;
    proxy | relay) tools+=(haproxy openssl curl) ;;
    *) lab_die "LAB_FRONT is '$LAB_FRONT', not proxy, relay or empty" ;;
  esac
  for t in "${tools[@]}"; do
    [[ -n $why ]] || command -v "$t" >/dev/null || why="missing tool: $t"
  done
  [[ -n $why || -z ${LAB_FRONT:-} || -f $LAB_CA_BUNDLE ]] ||
    why="no $LAB_CA_BUNDLE to bind the lab's CA over (install ca-certificates)"
  if [[ -n $why ]]; then
    lab_log "cannot build a lab here: $why"
    exit 77
  fi
}

# lab_init DIR: starts a lab whose logs and per-node folders live in DIR (made
# empty first) and creates the LAN. Needs LAB_COORDINATOR and LAB_AGENT (paths
# to the two programs) before lab_start_coordinator / lab_start_agent.
lab_init() {
  LAB_DIR=$1
  # The owner's pid is in the name, so a lab whose owner died without its
  # traps (SIGKILL, as on a test runner's time-out) can be swept by the next.
  LAB_ID=tv$$
  LAB_JOIN_KEY=lab-join-key-$RANDOM$RANDOM
  LAB_NS=()
  LAB_HOST_PIDS=()
  LAB_FOLLOWERS=()
  declare -gA LAB_KEEPER=() LAB_AGENT_PID=() LAB_OVERLAY_OF=()
  LAB_COORD_PID=""
  LAB_FRONT=${LAB_FRONT:-}
  LAB_FRONT_PID=""
  LAB_NETNS_MOUNTED_BEFORE=0
  mountpoint -q /run/netns 2>/dev/null && LAB_NETNS_MOUNTED_BEFORE=1
  LAB_NETNS_DIR_BEFORE=0
  [[ -d /run/netns ]] && LAB_NETNS_DIR_BEFORE=1
  LAB_REAL_WGQUICK=$(command -v wg-quick)

  trap lab__on_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  lab__sweep_stale
  rm -rf "$LAB_DIR"
  mkdir -p "$LAB_DIR"
  lab_log "lab $LAB_ID, logs in $LAB_DIR"

  lab__netns_add "$LAB_ID-lan"
  ip -n "$LAB_ID-lan" link set lo up
  ip -n "$LAB_ID-lan" link add br0 type bridge
  ip -n "$LAB_ID-lan" addr add "$LAB_COORD_ADDR/24" dev br0
  ip -n "$LAB_ID-lan" link set br0 up
  [[ -z $LAB_FRONT ]] || lab__make_certs
}

# lab__make_certs: a CA, valid for a day, and a certificate it signs for the
# front's LAN address, in $LAB_DIR/tls.
lab__make_certs() {
  local d=$LAB_DIR/tls
  mkdir -p "$d"
  {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
      -subj "/CN=tarvik lab CA $LAB_ID" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign -keyout "$d/ca.key" -out "$d/ca.crt" &&
      openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -subj "/CN=$LAB_COORD_ADDR" -keyout "$d/server.key" -out "$d/server.csr" &&
      openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -days 1 \
        -extfile <(printf '%s\n' basicConstraints=critical,CA:FALSE \
          keyUsage=critical,digitalSignature extendedKeyUsage=serverAuth \
          "subjectAltName=IP:$LAB_COORD_ADDR") -out "$d/server.crt"
  } >"$d/openssl.log" 2>&1 || lab_die "could not make the lab's certificates: $(cat "$d/openssl.log")"
  cat "$d/server.crt" "$d/server.key" >"$d/server.pem"
}

# lab__sweep_stale: removes the namespaces, and what runs in them, of labs
# whose owner is gone.
lab__sweep_stale() {
  local lan id owner ns pid
  for lan in /run/netns/tv*-lan; do
    [[ -e $lan ]] || continue
    id=${lan#/run/netns/}
    id=${id%-lan}
    owner=${id#tv}
    [[ $owner =~ ^[1-9][0-9]*$ ]] || continue
    ! kill -0 "$owner" 2>/dev/null || continue
    lab_log "removing the remains of lab $id"
    for ns in /run/netns/"$id"-*; do
      ns=${ns#/run/netns/}
      while read -r pid; do [[ -z $pid ]] || kill -KILL "$pid" 2>/dev/null; done < <(ip netns pids "$ns" 2>/dev/null)
      sleep 0.2
      ip netns del "$ns" 2>/dev/null || lab_log "could not remove namespace $ns"
    done
  done
}

lab__netns_add() {
  ip netns add "$1" || lab_die "ip netns add $1 failed"
  LAB_NS+=("$1")
}

lab_node_ns() { echo "$LAB_ID-n$1"; }
lab_node_lan_ip() { echo "10.231.0.$((10 + $1))"; }
lab_node_dir() { echo "$LAB_DIR/node$1"; }
lab_site_ns() { echo "$LAB_ID-s$1"; }
lab_site_net() { echo "10.232.$1.0/24"; }
lab_site_host() { echo "10.232.$1.2"; }

# lab_add_node_link I: node I's namespace and its link to the LAN, nothing
# more (a container brings its own file system).
lab_add_node_link() {
  local i=$1 ns
  ns=$(lab_node_ns "$i")
  lab__netns_add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$LAB_ID-lan" link add "n$i" type veth peer name eth0 netns "$ns"
  ip -n "$LAB_ID-lan" link set "n$i" master br0 up
  ip -n "$ns" addr add "$(lab_node_lan_ip "$i")/24" dev eth0
  ip -n "$ns" link set eth0 up
}

# lab_add_node I: namespace, LAN link and a keeper holding the private mounts.
lab_add_node() {
  local i=$1 ns dir
  ns=$(lab_node_ns "$i")
  dir=$(lab_node_dir "$i")
  mkdir -p "$dir/etc-wireguard" "$dir/run-wireguard" "$dir/bin"
  chmod 700 "$dir/etc-wireguard"
  lab_add_node_link "$i"

  # Every call of wg-quick by the agent lands in wg-quick.calls, so a test can
  # tell whether the interface was restarted.
  cat >"$dir/bin/wg-quick" <<EOF
#!/bin/sh
echo "\$(date +%s) \$*" >>"$dir/wg-quick.calls"
WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go exec "$LAB_REAL_WGQUICK" "\$@"
EOF
  chmod +x "$dir/bin/wg-quick"
  : >"$dir/wg-quick.calls"

  # /run is replaced by a tmpfs inside the node so that /var/run/wireguard can
  # be mounted without creating anything on the host; the copies of the host's
  # netns mounts are dropped so this node does not pin other namespaces. Behind
  # a front, the lab's CA alone is bound over the CA bundle, in this namespace
  # only: an agent that gets through can only have checked the front's
  # certificate against it.
  local trusted=""
  [[ -z $LAB_FRONT ]] || trusted=$LAB_DIR/tls/ca.crt
  ip netns exec "$ns" unshare -m --propagation private sh -c '
    umount -l /run/netns 2>/dev/null
    mount -t tmpfs tarvik-lab /run &&
    mkdir /run/wireguard &&
    mount --bind "$1" /run/wireguard &&
    mount --bind "$2" /etc/wireguard &&
    { [ -z "$3" ] || mount --bind "$3" "$4"; } &&
    exec sleep infinity' sh "$dir/run-wireguard" "$dir/etc-wireguard" "$trusted" "$LAB_CA_BUNDLE" \
    </dev/null >"$dir/keeper.log" 2>&1 &
  LAB_KEEPER[$i]=$!
  LAB_HOST_PIDS+=($!)
  # The mounts are in place once the keeper has become sleep.
  lab_wait 5 lab__keeper_ready "$i" || lab_die "node $i: keeper did not start: $(cat "$dir/keeper.log")"
}

lab__keeper_ready() {
  [[ $(cat "/proc/${LAB_KEEPER[$1]}/comm" 2>/dev/null) == sleep ]]
}

# lab_in_node I CMD...: runs CMD inside node I's network and mount namespaces.
lab_in_node() {
  local i=$1
  shift
  nsenter -t "${LAB_KEEPER[$i]}" -m -n -- "$@"
}

# lab_add_site I: a host on a subnet behind node I; node I forwards for it.
lab_add_site() {
  local i=$1 ns sns
  ns=$(lab_node_ns "$i")
  sns=$(lab_site_ns "$i")
  lab__netns_add "$sns"
  ip -n "$sns" link set lo up
  ip -n "$ns" link add site0 type veth peer name eth0 netns "$sns"
  ip -n "$ns" addr add "10.232.$i.1/24" dev site0
  ip -n "$ns" link set site0 up
  ip -n "$sns" addr add "$(lab_site_host "$i")/24" dev eth0
  ip -n "$sns" link set eth0 up
  ip -n "$sns" route add "$LAB_OVERLAY" via "10.232.$i.1"
  ip netns exec "$ns" sysctl -q -w net.ipv4.ip_forward=1
}

# lab_coord_url: what the agents are given; behind a front, its https URL.
lab_coord_url() {
  if [[ -n $LAB_FRONT ]]; then
    echo "https://$LAB_COORD_ADDR:$LAB_FRONT_PORT"
  else
    echo "http://$LAB_COORD_ADDR:$LAB_COORD_PORT"
  fi
}

# lab__coord_listen_addr: where the coordinator itself listens; behind a front,
# where nothing but the front can reach it.
lab__coord_listen_addr() {
  if [[ -n $LAB_FRONT ]]; then echo 127.0.0.1; else echo "$LAB_COORD_ADDR"; fi
}

# lab_start_coordinator: starts the coordinator in the LAN namespace, appending
# to coordinator.log, with its table kept in LAB_COORD_STATE when that is set
# and the options in LAB_COORD_OPTIONS (an array) after the others, and waits
# until it answers /healthz; then, when LAB_FRONT asks for one and none runs
# yet, the front.
lab_start_coordinator() {
  [[ -x ${LAB_COORDINATOR:-} ]] || lab_die "coordinator program not found: ${LAB_COORDINATOR:-unset}"
  TARVIK_JOIN_KEY=$LAB_JOIN_KEY ip netns exec "$LAB_ID-lan" "$LAB_COORDINATOR" \
    -listen "$(lab__coord_listen_addr):$LAB_COORD_PORT" -overlay "$LAB_OVERLAY" \
    ${LAB_COORD_STATE:+-state "$LAB_COORD_STATE"} ${LAB_COORD_OPTIONS[@]+"${LAB_COORD_OPTIONS[@]}"} \
    </dev/null >>"$LAB_DIR/coordinator.log" 2>&1 &
  LAB_COORD_PID=$!
  LAB_HOST_PIDS+=($!)
  lab_wait 10 lab__coord_healthy || lab_die "coordinator did not come up, see $LAB_DIR/coordinator.log"
  [[ -z $LAB_FRONT || -n $LAB_FRONT_PID ]] || lab__start_front
}

# lab__start_front: HAProxy in the LAN namespace, terminating TLS and relaying
# each connection to the coordinator, behind a PROXY header when LAB_FRONT is
# proxy; its connection log is haproxy.log. Waits until /healthz answers
# through it, over TLS checked against the lab's CA.
lab__start_front() {
  local send=""
  [[ $LAB_FRONT != proxy ]] || send=" send-proxy-v2"
  # TCP mode: one connection to the coordinator for each client connection, so
  # a header names the one client whose requests follow it. The time-outs are
  # Debian's defaults, as the README's recipe leaves them; they outlast an
  # agent's keep-alive connection between two polls.
  cat >"$LAB_DIR/haproxy.cfg" <<END
global
  log stderr format raw local0

defaults
  mode tcp
  log global
  option tcplog
  option logasap
  timeout connect 5s
  timeout client 50s
  timeout server 50s

frontend coordinator_tls
  bind $LAB_COORD_ADDR:$LAB_FRONT_PORT ssl crt "$LAB_DIR/tls/server.pem"
  default_backend coordinator

backend coordinator
  server coordinator 127.0.0.1:$LAB_COORD_PORT$send
END
  ip netns exec "$LAB_ID-lan" haproxy -db -f "$LAB_DIR/haproxy.cfg" \
    </dev/null >>"$LAB_DIR/haproxy.log" 2>&1 &
  LAB_FRONT_PID=$!
  LAB_HOST_PIDS+=($!)
  lab_wait 10 lab__front_healthy ||
    lab_die "/healthz through the TLS front answers '${LAB_FRONT_ANSWER:0:200}', see $LAB_DIR/haproxy.log and coordinator.log"
}

lab__front_healthy() {
  kill -0 "$LAB_FRONT_PID" 2>/dev/null || lab_die "haproxy exited, see $LAB_DIR/haproxy.log"
  LAB_FRONT_ANSWER=$(ip netns exec "$LAB_ID-lan" curl -sS --max-time 3 --noproxy '*' \
    --cacert "$LAB_DIR/tls/ca.crt" "$(lab_coord_url)/healthz" 2>&1)
  [[ $LAB_FRONT_ANSWER == ok ]]
}

lab__coord_healthy() {
  kill -0 "$LAB_COORD_PID" 2>/dev/null || lab_die "coordinator exited, see $LAB_DIR/coordinator.log"
  [[ $(lab__http_get /healthz) == ok ]]
}

# lab__http_get PATH: the body of a GET to the coordinator, from inside the
# LAN namespace, using bash's /dev/tcp so no HTTP client is needed.
lab__http_get() {
  ip netns exec "$LAB_ID-lan" timeout 3 bash -c '
    exec 3<>"/dev/tcp/$0/$1" || exit 1
    printf "GET %s HTTP/1.1\r\nHost: lab\r\nConnection: close\r\n\r\n" "$2" >&3
    sed "1,/^\r*$/d" <&3' "$(lab__coord_listen_addr)" "$LAB_COORD_PORT" "$1" 2>/dev/null
}

# lab_stop_coordinator [SIGNAL]: stops it with SIGNAL (default TERM).
lab_stop_coordinator() {
  [[ -n $LAB_COORD_PID ]] || return 0
  kill "-${1:-TERM}" "$LAB_COORD_PID" 2>/dev/null
  wait "$LAB_COORD_PID" 2>/dev/null || true
  LAB_COORD_PID=""
}

# lab_start_agent I [SUBNET]: starts the agent of node I with every option
# given, named node<I>, advertising SUBNET when given, then the options in
# LAB_AGENT_OPTIONS (an array).
lab_start_agent() {
  local i=$1 subnet=${2:-} dir
  dir=$(lab_node_dir "$i")
  [[ -x ${LAB_AGENT:-} ]] || lab_die "agent program not found: ${LAB_AGENT:-unset}"
  local args=(-coordinator "$(lab_coord_url)" -name "node$i" -profile both
    -iface "$LAB_IFACE" -port "$LAB_WG_PORT")
  [[ -z $subnet ]] || args+=(-advertise "$subnet")
  args+=(${LAB_AGENT_OPTIONS[@]+"${LAB_AGENT_OPTIONS[@]}"})
  # Standard output only ever carries the subnet question of a host-only node,
  # answered blank by the closed input; the log is standard error.
  TARVIK_JOIN_KEY=$LAB_JOIN_KEY PATH="$dir/bin:$PATH" \
    nsenter -t "${LAB_KEEPER[$i]}" -m -n -- "$LAB_AGENT" "${args[@]}" \
    </dev/null >>"$dir/agent.stdout" 2>>"$dir/agent.log" &
  LAB_AGENT_PID[$i]=$!
  LAB_HOST_PIDS+=($!)
}

lab_kill_agent() {
  local i=$1 sig=${2:-KILL}
  kill -"$sig" "${LAB_AGENT_PID[$i]}" 2>/dev/null
  wait "${LAB_AGENT_PID[$i]}" 2>/dev/null || true
  LAB_AGENT_PID[$i]=""
}

lab_agent_log() { echo "$(lab_node_dir "$1")/agent.log"; }
lab_conf() { echo "$(lab_node_dir "$1")/etc-wireguard/$LAB_IFACE.conf"; }

# lab_overlay_ip I: node I's overlay address, from its "joined mesh" line
# unless LAB_OVERLAY_OF[I] sets it (a lab with hand-made configurations).
lab_overlay_ip() {
  if [[ -n ${LAB_OVERLAY_OF[$1]:-} ]]; then
    echo "${LAB_OVERLAY_OF[$1]}"
    return
  fi
  sed -n 's/.*joined mesh as .* (overlay \([0-9.]*\)\/32).*/\1/p' "$(lab_agent_log "$1")" | tail -n 1
}

# lab_count FILE REGEX: number of lines of FILE matching REGEX.
lab_count() { grep -c -E -- "$2" "$1" 2>/dev/null || true; }

# lab_wait SECONDS CMD...: runs CMD every half second until it succeeds or
# SECONDS have passed; the status tells which.
lab_wait() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while :; do
    "$@" && return 0
    ((SECONDS < end)) || return 1
    sleep 0.5
  done
}

lab__log_has() { grep -q -E -- "$2" "$1" 2>/dev/null; }
# lab_wait_log SECONDS FILE REGEX
lab_wait_log() { lab_wait "$1" lab__log_has "$2" "$3"; }

# lab_wait_joined SECONDS I...: until every agent named has logged its overlay.
lab__all_joined() {
  local i
  for i in "$@"; do [[ -n $(lab_overlay_ip "$i") ]] || return 1; done
}
lab_wait_joined() {
  local limit=$1
  shift
  lab_wait "$limit" lab__all_joined "$@"
}

# lab_ping NS ADDR: one echo request over whatever route NS has, one second.
lab_ping() { ip netns exec "$1" ping -n -q -c 1 -W 1 "$2" >/dev/null 2>&1; }

# lab_targets I...: the overlay addresses of the nodes and the hosts of their
# sites, as "label address" lines, the columns of the reachability table.
lab_targets() {
  local i
  for i in "$@"; do echo "node$i $(lab_overlay_ip "$i")"; done
  for i in "$@"; do
    [[ ! -e /run/netns/$(lab_site_ns "$i") ]] || echo "site$i $(lab_site_host "$i")"
  done
}

# lab_reach_all I...: pings, in parallel, from every node named to every target
# but its own overlay address, and writes "from label address ok|FAIL" lines to
# $LAB_DIR/reach. Succeeds when every ping was answered.
lab_reach_all() {
  local i label addr out="$LAB_DIR/reach" pids=() rc=0 targets
  targets=$(lab_targets "$@")
  : >"$out.tmp"
  for i in "$@"; do
    while read -r label addr; do
      [[ $label != "node$i" ]] || continue
      {
        if [[ -n $addr ]] && lab_ping "$(lab_node_ns "$i")" "$addr"; then
          echo "node$i $label $addr ok"
        else
          echo "node$i $label $addr FAIL"
        fi
      } >>"$out.tmp" &
      pids+=($!)
      # A large lab would start thousands at once; keep it to a few dozen.
      if ((${#pids[@]} >= 48)); then
        wait "${pids[@]}"
        pids=()
      fi
    done <<<"$targets"
  done
  ((${#pids[@]} == 0)) || wait "${pids[@]}"
  sort "$out.tmp" >"$out"
  rm -f "$out.tmp"
  ! grep -q FAIL "$out" || rc=1
  return $rc
}

# lab_table I...: prints the last lab_reach_all result as a table, one row per
# node, one column per target; green ok, red FAIL on a terminal.
lab_table() {
  local i label addr res line cell green="" red="" reset=""
  if [[ -t 1 ]]; then
    green=$'\e[32m'
    red=$'\e[31m'
    reset=$'\e[0m'
  fi
  local targets
  targets=$(lab_targets "$@")
  printf '%-16s' "from \\ to"
  while read -r label addr; do printf '%-22s' "$label ($addr)"; done <<<"$targets"
  echo
  for i in "$@"; do
    printf '%-16s' "node$i"
    while read -r label addr; do
      if [[ $label == "node$i" ]]; then
        res=-
      else
        line=$(grep -E "^node$i $label " "$LAB_DIR/reach" || true)
        case $line in
          *" ok") res=ok ;;
          *) res=FAIL ;;
        esac
      fi
      # Pad first: colour codes take no room on the screen.
      printf -v cell '%-22s' "$res"
      case $res in
        ok) cell=$green${cell/#ok/ok$reset} ;;
        FAIL) cell=$red${cell/#FAIL/FAIL$reset} ;;
      esac
      printf '%s' "$cell"
    done <<<"$targets"
    echo
  done
}

# lab_follow FILE PREFIX [FROM]: prints FILE's lines as they come, after
# PREFIX, from its start or, with FROM 0, from now on. The pipeline runs in a
# process group of its own so lab_unfollow can end it whole.
lab_follow() {
  local from=+1
  [[ ${3:-} != 0 ]] || from=0
  # --pid ends it with the lab's owner even when no trap could run.
  setsid bash -c 'tail -n "$2" --pid="$3" -F "$0" 2>/dev/null | sed -u "s|^|$1 |"' \
    "$1" "$2" "$from" "$$" &
  LAB_FOLLOWERS+=($!)
}

lab_unfollow() {
  local g
  for g in "${LAB_FOLLOWERS[@]}"; do
    kill -KILL -- "-$g" 2>/dev/null
    wait "$g" 2>/dev/null || true
  done
  LAB_FOLLOWERS=()
  return 0
}

# lab_leftovers: prints anything of this lab still present; fails if so.
lab_leftovers() {
  local found=0 ns pid
  for ns in "${LAB_NS[@]}"; do
    if [[ -e /run/netns/$ns ]]; then
      echo "namespace left: $ns"
      found=1
    fi
  done
  for pid in "${LAB_HOST_PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "process left: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      found=1
    fi
  done
  if grep -q -F "$LAB_DIR" /proc/self/mountinfo; then
    echo "mount left under $LAB_DIR"
    found=1
  fi
  # The second line of a certificate's PEM holds its random serial number.
  if [[ -s $LAB_DIR/tls/ca.crt ]] &&
    grep -q -F -x "$(sed -n 2p "$LAB_DIR/tls/ca.crt")" "$LAB_CA_BUNDLE" 2>/dev/null; then
    echo "the host's $LAB_CA_BUNDLE holds the lab's CA"
    found=1
  fi
  return $found
}

# lab_cleanup: kills every process of the lab (those it started and whatever
# runs inside its namespaces, such as the wireguard-go daemons) and removes
# the namespaces, which takes their links and mounts with them.
lab_cleanup() {
  local ns pid pids=() _
  lab_unfollow
  for pid in "${LAB_HOST_PIDS[@]}"; do pids+=("$pid"); done
  for ns in "${LAB_NS[@]}"; do
    [[ -e /run/netns/$ns ]] || continue
    while read -r pid; do [[ -z $pid ]] || pids+=("$pid"); done < <(ip netns pids "$ns" 2>/dev/null)
  done
  ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null
  for pid in "${LAB_HOST_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in "${LAB_NS[@]}"; do
    # A process still dying keeps its namespace busy for a moment.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [[ -e /run/netns/$ns ]] || break
      while read -r pid; do [[ -z $pid ]] || kill -KILL "$pid" 2>/dev/null; done < <(ip netns pids "$ns" 2>/dev/null)
      ip netns del "$ns" 2>/dev/null && break
      sleep 0.2
    done
  done
  # ip netns mounts /run/netns on first use; undo that when this lab did it
  # and no other namespace lives there.
  if ((!LAB_NETNS_MOUNTED_BEFORE)) && mountpoint -q /run/netns 2>/dev/null &&
    [[ -z $(ls -A /run/netns) ]]; then
    umount /run/netns 2>/dev/null
  fi
  if ((!LAB_NETNS_DIR_BEFORE)) && [[ -d /run/netns ]] && ! mountpoint -q /run/netns; then
    rmdir /run/netns 2>/dev/null
  fi
  return 0
}

# The EXIT trap: cleans up, checks that nothing is left, and on a failure
# points at the logs. LAB_ON_EXIT, when set, names a function that runs first.
lab__on_exit() {
  local rc=$?
  trap - EXIT INT TERM
  # Cleanup must run to its end whatever fails on the way.
  set +e
  [[ -z ${LAB_ON_EXIT:-} ]] || "$LAB_ON_EXIT" "$rc" || true
  lab_cleanup
  if ! lab_leftovers >&2; then
    lab_log "cleanup incomplete"
    ((rc != 0)) || rc=1
  fi
  if ((rc != 0 && rc != 77)); then
    lab_log "failed (status $rc); coordinator and agent logs are in $LAB_DIR"
  elif ((rc == 0)) && [[ -n ${LAB_REMOVE_DIR:-} ]]; then
    rm -rf "$LAB_DIR"
  fi
  exit "$rc"
}
