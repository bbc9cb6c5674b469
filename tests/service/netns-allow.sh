#!/bin/sh
# Who may connect, seen from other machines: the service runs in a network namespace of its own,
# a "public" peer (198.51.100.7) and a "home" peer (10.77.0.2) each in another, joined by veth
# pairs. By default the home peer is served and the public one turned away; allowed by --allow,
# the public one is served too. Skips (77) without root or where namespaces are not permitted.
# Usage: netns-allow.sh PATH-TO-quarrow-serverd
set -u
SERVERD=$1
SKIP=77
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for network namespaces"; exit $SKIP; }
command -v ip >/dev/null || { echo "SKIP: ip (iproute2) is not installed"; exit $SKIP; }
command -v nc >/dev/null || { echo "SKIP: nc (netcat-openbsd) is not installed"; exit $SKIP; }

TAG=qa$$
SRV=$TAG-srv
PUB=$TAG-pub
HOME_NS=$TAG-home
LOG=$(mktemp)
PID=
FAILED=0

cleanup() {
    if [ -n "$PID" ]; then
        kill -TERM "$PID" 2>/dev/null
        wait "$PID" 2>/dev/null
    fi
    for ns in "$SRV" "$PUB" "$HOME_NS"; do
        ip netns del "$ns" 2>/dev/null
    done
    rm -f "$LOG"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

if ! ip netns add "$SRV" 2>/dev/null; then
    echo "SKIP: ip netns is not permitted here"
    exit $SKIP
fi
ip netns add "$PUB" && ip netns add "$HOME_NS" || exit 1
ip link add "${TAG}s1" netns "$SRV" type veth peer name "${TAG}p" netns "$PUB" || exit 1
ip link add "${TAG}s2" netns "$SRV" type veth peer name "${TAG}h" netns "$HOME_NS" || exit 1
ip -n "$SRV" addr add 198.51.100.1/24 dev "${TAG}s1"
ip -n "$SRV" addr add 10.77.0.1/24 dev "${TAG}s2"
ip -n "$PUB" addr add 198.51.100.7/24 dev "${TAG}p"
ip -n "$HOME_NS" addr add 10.77.0.2/24 dev "${TAG}h"
for ns in "$SRV" "$PUB" "$HOME_NS"; do ip -n "$ns" link set lo up; done
ip -n "$SRV" link set "${TAG}s1" up
ip -n "$SRV" link set "${TAG}s2" up
ip -n "$PUB" link set "${TAG}p" up
ip -n "$HOME_NS" link set "${TAG}h" up

# start_service [--allow LIST]: the service in its namespace, once it answers for the radio.
start_service() {
    : >"$LOG"
    ip netns exec "$SRV" "$SERVERD" --simulate-radio --tcp-port 2001 "$@" 2>"$LOG" &
    PID=$!
    for _ in $(seq 100); do
        grep -q "K3 Connected" "$LOG" && return 0
        sleep 0.1
    done
    echo "FAIL: the service did not start:"; cat "$LOG"
    exit 1
}

stop_service() {
    kill -TERM "$PID"
    wait "$PID"
    PID=
}

# expect NAMESPACE ADDRESS REPLY: what a command from that namespace gets back.
expect() {
    got=$(printf 'id;' | ip netns exec "$1" nc -N -w 3 "$2" 2001 2>/dev/null)
    if [ "$got" = "$3" ]; then
        echo "ok: $1 -> $2 got \"$got\""
    else
        echo "FAIL: $1 -> $2 got \"$got\", expected \"$3\""
        FAILED=1
    fi
}

start_service
expect "$HOME_NS" 10.77.0.1 "ID017;"
expect "$PUB" 198.51.100.1 ""
expect "$PUB" 198.51.100.1 ""
expect "$HOME_NS" 10.77.0.1 "ID017;"
if [ "$(grep -c "Refused a connection from 198.51.100.7" "$LOG")" != 1 ]; then
    echo "FAIL: expected one refusal line in the log:"; cat "$LOG"; FAILED=1
fi
stop_service

start_service --allow local,198.51.100.7/32
expect "$PUB" 198.51.100.1 "ID017;"
expect "$HOME_NS" 10.77.0.1 "ID017;"
stop_service

[ "$FAILED" = 0 ] || { echo "--- log of the last run"; cat "$LOG"; }
exit $FAILED
