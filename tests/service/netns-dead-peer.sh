#!/bin/sh
# A dead peer is freed, in one-client mode and in shared mode (--clients 2) side by side: the
# service runs in a network namespace of its own; a client in a peer namespace is served, then
# its link goes down and the client is killed, so neither FIN nor RST reaches the service. The
# keepalive must drop it ("the connection failed: ...") within 60 s, after which a client from a
# second peer namespace is served in its place. Skips (77) without root, ip, python3 or where
# namespaces are not permitted.
# Usage: netns-dead-peer.sh PATH-TO-quarrow-serverd
set -u
SERVERD=$1
SKIP=77
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for network namespaces"; exit $SKIP; }
command -v ip >/dev/null || { echo "SKIP: ip (iproute2) is not installed"; exit $SKIP; }
PYTHON=$(command -v python3) || { echo "SKIP: python3 is not installed"; exit $SKIP; }

TAG=qd$$
SRV=$TAG-srv
WORK=$(mktemp -d)
# Keepalive (10 s idle, then 3 probes 5 s apart) or the 30 s unacknowledged-data timeout, with room.
DEAD_WAIT=60
MODES="one shared"

# Each mode: its TCP port, clients, and two peers ("dead", then "new"), each on a veth pair of
# its own in 10.78.N.0/24 with the service's end at .1 and the peer at .2.
port() { case $1 in one) echo 2001 ;; shared) echo 2002 ;; esac; }
clients() { case $1 in one) echo 1 ;; shared) echo 2 ;; esac; }
net() {
    case $1-$2 in
    one-dead) echo 1 ;; one-new) echo 2 ;; shared-dead) echo 3 ;; shared-new) echo 4 ;;
    esac
}

cleanup() {
    # Services, clients and runners each leave their pid in a file of their own.
    for f in "$WORK"/*.pid; do
        [ -f "$f" ] || continue
        pid=$(cat "$f")
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    done
    for f in "$WORK"/*.srvpid; do
        [ -f "$f" ] || continue
        pid=$(cat "$f")
        [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
        case $ns in "$TAG"-*) ip netns del "$ns" 2>/dev/null ;; esac
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

if ! ip netns add "$SRV" 2>/dev/null; then
    echo "SKIP: ip netns is not permitted here"
    exit $SKIP
fi
ip -n "$SRV" link set lo up
for mode in $MODES; do
    for peer in dead new; do
        n=$(net "$mode" "$peer")
        ns=$TAG-$mode-$peer
        ip netns add "$ns" || exit 1
        ip link add "${TAG}s$n" netns "$SRV" type veth peer name "${TAG}p$n" netns "$ns" || exit 1
        ip -n "$SRV" addr add "10.78.$n.1/24" dev "${TAG}s$n"
        ip -n "$ns" addr add "10.78.$n.2/24" dev "${TAG}p$n"
        ip -n "$SRV" link set "${TAG}s$n" up
        ip -n "$ns" link set lo up
        ip -n "$ns" link set "${TAG}p$n" up
        # The service listens on the dead peer's network only; the new peer gets there through it.
        ip -n "$ns" route add default via "10.78.$n.1"
    done
done

# The client: connects, sends id; and prints the reply once ID017; is in, then holds the socket
# open (at most 150 s, should the test be gone) until it is killed.
cat >"$WORK/client.py" <<'EOF'
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
print("local %s:%d" % s.getsockname(), flush=True)
s.sendall(b"id;")
got = b""
while not got.endswith(b";"):
    chunk = s.recv(64)
    if not chunk:
        break
    got += chunk
print("reply " + got.decode("ascii", "replace"), flush=True)
if len(sys.argv) > 3:
    time.sleep(150)
EOF

# client NAME NAMESPACE ADDRESS PORT [hold]: runs the client in the background, output to NAME.out.
client() {
    ip netns exec "$2" "$PYTHON" "$WORK/client.py" "$3" "$4" ${5:+hold} >"$WORK/$1.out" 2>&1 &
    echo $! >"$WORK/$1.pid"
}

# wait_for FILE PATTERN SECONDS: whether an extended regular expression shows up in FILE in time.
wait_for() {
    _end=$(($(date +%s) + $3))
    while [ "$(date +%s)" -le "$_end" ]; do
        grep -Eq "$2" "$1" 2>/dev/null && return 0
        sleep 0.2
    done
    return 1
}

# start_service MODE: the service in its namespace, on the dead peer's network, once it has the radio.
start_service() {
    n=$(net "$1" dead)
    ip netns exec "$SRV" "$SERVERD" --simulate-radio --allow local --clients "$(clients "$1")" \
        --listen "10.78.$n.1" --tcp-port "$(port "$1")" 2>"$WORK/$1.log" &
    echo $! >"$WORK/$1.srvpid"
    wait_for "$WORK/$1.log" "K3 Connected" 10 && return 0
    echo "FAIL: the $1 service did not start:"; cat "$WORK/$1.log"
    exit 1
}

# run_mode MODE: the whole story for one mode; prints its lines prefixed by the mode and leaves
# "pass" or "fail" in MODE.result.
run_mode() (
    mode=$1
    log=$WORK/$mode.log
    say() { echo "[$mode] $*"; }
    fail() { say "FAIL: $*"; echo fail >"$WORK/$mode.result"; exit 1; }
    n=$(net "$mode" dead)
    addr=10.78.$n.1
    nclients=$(clients "$mode")

    client "$mode-dead" "$TAG-$mode-dead" "$addr" "$(port "$mode")" hold
    wait_for "$WORK/$mode-dead.out" "^reply " 10 || fail "no reply to the first client"
    grep -q "^reply ID017;$" "$WORK/$mode-dead.out" ||
        fail "the first client got: $(cat "$WORK/$mode-dead.out")"
    dead=$(sed -n 's/^local //p' "$WORK/$mode-dead.out")
    say "ok: $dead was served ID017;"

    # The peer vanishes: link down first, so that killing the client sends nothing.
    ip -n "$TAG-$mode-dead" link set "${TAG}p$n" down || fail "could not take the link down"
    pid=$(cat "$WORK/$mode-dead.pid")
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    rm -f "$WORK/$mode-dead.pid"
    down=$(date +%s)
    say "link down and client killed; waiting up to $DEAD_WAIT s"

    dead_re=$(printf '%s' "$dead" | sed 's/\./\\./g')
    pattern="Client $dead_re disconnected \\(0 of $nclients clients\\): the connection failed: .+"
    wait_for "$log" "$pattern" "$DEAD_WAIT" ||
        fail "$dead was not freed within $DEAD_WAIT s; log:
$(cat "$log")"
    say "ok: freed after $(($(date +%s) - down)) s: $(grep -E "$pattern" "$log")"

    client "$mode-new" "$TAG-$mode-new" "$addr" "$(port "$mode")"
    wait "$(cat "$WORK/$mode-new.pid")"
    rm -f "$WORK/$mode-new.pid"
    got=$(sed -n 's/^reply //p' "$WORK/$mode-new.out")
    new=$(sed -n 's/^local //p' "$WORK/$mode-new.out")
    [ "$got" = "ID017;" ] || fail "the new client got \"$got\": $(cat "$WORK/$mode-new.out"); log:
$(cat "$log")"
    grep -q "Client $new connected (1 of $nclients clients)" "$log" ||
        fail "the new client $new was not counted as the only one; log:
$(cat "$log")"
    say "ok: $new was served ID017; as 1 of $nclients clients"
    echo pass >"$WORK/$mode.result"
)

start=$(date +%s)
for mode in $MODES; do start_service "$mode"; done
for mode in $MODES; do
    run_mode "$mode" &
    echo $! >"$WORK/run-$mode.pid"
done
for mode in $MODES; do
    wait "$(cat "$WORK/run-$mode.pid")"
    rm -f "$WORK/run-$mode.pid"
done

passed=0
failed=0
for mode in $MODES; do
    if [ "$(cat "$WORK/$mode.result" 2>/dev/null)" = pass ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
done
echo "$passed passed, $failed failed ($(($(date +%s) - start)) s)"
[ "$failed" = 0 ]
