#!/usr/bin/env bash
# The lab on its own, with hand-made WireGuard configurations and neither of
# our programs: three nodes and a site carry traffic over real tunnels, and the
# reachability check sees it when one tunnel is broken. The end-to-end tests
# trust lab_reach_all; this is what earns that trust.
# Usage: lab_test.sh LOGDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lab.sh
source "$here/../scripts/lab.sh"
lab_preflight
lab_init "${1:-/tmp/tarvik-lab-test}"

nodes=(1 2 3)
declare -A priv pub
for i in "${nodes[@]}"; do
  lab_add_node "$i"
  priv[$i]=$(wg genkey)
  pub[$i]=$(wg pubkey <<<"${priv[$i]}")
  LAB_OVERLAY_OF[$i]=100.96.0.$((1 + i))
done
lab_add_site 1

# write_conf I: node I's file, a peer section for every other node, node 1's
# carrying the site's subnet.
write_conf() {
  local i=$1 j allowed
  {
    printf '[Interface]\nPrivateKey = %s\nAddress = %s/32\nListenPort = %s\n' \
      "${priv[$i]}" "${LAB_OVERLAY_OF[$i]}" "$LAB_WG_PORT"
    for j in "${nodes[@]}"; do
      [[ $j != "$i" ]] || continue
      allowed="${LAB_OVERLAY_OF[$j]}/32"
      [[ $j != 1 ]] || allowed+=", $(lab_site_net 1)"
      printf '\n[Peer]\nPublicKey = %s\nAllowedIPs = %s\nEndpoint = %s:%s\n' \
        "${pub[$j]}" "$allowed" "$(lab_node_lan_ip "$j")" "$LAB_WG_PORT"
    done
  } >"$(lab_conf "$i")"
}

restart() {
  lab_in_node "$1" "$(lab_node_dir "$1")/bin/wg-quick" down "$LAB_IFACE" >/dev/null 2>&1 || true
  lab_in_node "$1" "$(lab_node_dir "$1")/bin/wg-quick" up "$LAB_IFACE" \
    >>"$(lab_node_dir "$1")/wg-quick.out" 2>&1 || lab_die "wg-quick up failed on node $1"
}

for i in "${nodes[@]}"; do
  write_conf "$i"
  restart "$i"
done

start=$(lab_now)
lab_wait 20 lab_reach_all "${nodes[@]}" || {
  lab_table "${nodes[@]}"
  lab_die "hand-made mesh did not carry traffic"
}
lab_log "hand-made mesh reachable after $(lab_since "$start") s"
lab_table "${nodes[@]}"

# Every node's socket is its own: the three daemons answer under one name.
for i in "${nodes[@]}"; do
  [[ $(lab_in_node "$i" wg show "$LAB_IFACE" public-key) == "${pub[$i]}" ]] ||
    lab_die "node $i: wg show answered with another node's key"
done
[[ ! -e /var/run/wireguard/$LAB_IFACE.sock ]] || lab_die "a control socket leaked to the host"

# Break one tunnel: node 2 expects a wrong key for node 1.
sed -i "s|${pub[1]}|$(wg genkey | wg pubkey)|" "$(lab_conf 2)"
restart 2
if lab_reach_all "${nodes[@]}"; then
  lab_table "${nodes[@]}"
  lab_die "a broken tunnel still showed as reachable"
fi
grep -q '^node2 node1 .* FAIL$' "$LAB_DIR/reach" || lab_die "node2 -> node1 not reported as failing"
grep -q '^node2 site1 .* FAIL$' "$LAB_DIR/reach" || lab_die "node2 -> site1 not reported as failing"
grep -q '^node2 node3 .* ok$' "$LAB_DIR/reach" || lab_die "the intact tunnel node2 -> node3 failed"
lab_log "broken tunnel detected"
lab_table "${nodes[@]}"
