#!/usr/bin/env bash
# Proves the Debian packages on clean systems: a minimal Debian 12 made by debootstrap (cached in
# $QUARROW_CACHE, default /var/cache/quarrow-test, and copied for each run), as root.
#
#   scripts/check-packages.sh [--arch amd64|arm64]... [--prepare]   (default: amd64, then arm64)
#
# --prepare only makes the cached base systems (about 4 min for amd64; for arm64, whose second
# stage runs under qemu-user, longer).
#
# amd64: the system boots with systemd-nspawn (systemd as its init). apt installs
# quarrow-serverd from its .deb, resolving its declared dependencies from Debian's archive; an
# instance of the packaged quarrow-server@.service is pointed at a simulated K3
# (quarrow-sim-radio on a pseudo-terminal, built from this source) and enabled; a TCP client
# sends "id;" and must be answered "ID017;"; the radio's UUCP lock file must exist in /run/lock;
# stop and start must work; purge must leave no file behind. Then quarrow-server (the window
# program) is installed and started under Xvfb with --simulate-radio; Open Port, pressed (Tab to
# it, Space), must show the box "K3 Status", and the window's relay (Start Server) must answer
# "ID017;" from the radio that Open Port opened (screenshots in build-check/).
# arm64: the system runs under qemu-user (binfmt_misc registered in a user namespace of its own,
# not on the host): apt installs quarrow-serverd, which is then started with --simulate-radio and
# must answer "ID017;". systemd is not booted there (see README, "Install").
#
# Packages are taken from $PKG_DIR (default build-pkg/, where scripts/package.sh puts them).
# Everything started is ended and unmounted on exit, whatever happens.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
repo=$PWD
pkgdir=${PKG_DIR:-$repo/build-pkg}
cache=${QUARROW_CACHE:-/var/cache/quarrow-test}
mirror=${QUARROW_MIRROR:-http://deb.debian.org/debian}
tcp_port=${QUARROW_CHECK_TCP_PORT:-42017}
native=$(dpkg --print-architecture)

archs=()
prepare=false
while [ $# -gt 0 ]; do
    case $1 in
        --arch) archs+=("$2"); shift 2 ;;
        --arch=*) archs+=("${1#--arch=}"); shift ;;
        --prepare) prepare=true; shift ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "check-packages.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
[ ${#archs[@]} -gt 0 ] || archs=(amd64 arm64)
[ "$(id -u)" -eq 0 ] || { echo "check-packages.sh: run as root" >&2; exit 1; }

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
t0=$(date +%s)
say() { printf '[%4ds] %s\n' "$(( $(date +%s) - t0 ))" "$*"; }
fail() { say "FAIL: $*"; exit 1; }

# --- Clean-up: every process, mount and folder this run made --------------------------------------
work=$(mktemp -d /var/tmp/quarrow-check.XXXXXX)
nspawn_pid=
userns_pid=
cleanup() {
    set +e
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        kill -TERM "$nspawn_pid"            # nspawn asks the container's systemd to halt
        for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
        kill -0 "$nspawn_pid" 2>/dev/null && { kill -TERM "$nspawn_pid"; sleep 2; }
        kill -0 "$nspawn_pid" 2>/dev/null && kill -KILL "$nspawn_pid"
        wait "$nspawn_pid" 2>/dev/null
    fi
    if [ -n "$userns_pid" ] && kill -0 "$userns_pid" 2>/dev/null; then
        kill -KILL "$userns_pid"; wait "$userns_pid" 2>/dev/null
    fi
    # Mounts die with their namespaces; anything still under the work folder is a bug to report.
    if findmnt -rn -o TARGET | grep -q "^$work"; then
        echo "check-packages.sh: mounts left under $work:" >&2
        findmnt -rn -o TARGET | grep "^$work" | sort -r | while read -r m; do umount -l "$m"; done
    fi
    rm -rf "$work"
    rmdir /run/systemd/nspawn/propagate/quarrow-check-* 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- What the host needs ----------------------------------------------------------------------------
needs=(debootstrap systemd-container)
for arch in "${archs[@]}"; do [ "$arch" = "$native" ] || needs+=(qemu-user-static); done
missing=()
for p in "${needs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
for arch in "${archs[@]}"; do
    $prepare && break
    for p in quarrow-serverd quarrow-server; do
        [ -f "$pkgdir/${p}_${version}_$arch.deb" ] ||
            fail "$pkgdir/${p}_${version}_$arch.deb is missing: run scripts/package.sh --arch $arch"
    done
done

# The sources of the clean system: Debian 12 with its updates and security fixes.
write_sources() {
    cat >"$1/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
    echo quarrow-check >"$1/etc/hostname"
}

# --- A user namespace with binfmt_misc for arm64 programs ---------------------------------------
# Users and groups 0-65535 map to themselves (dpkg gives files to system users), written from here
# because util-linux's unshare wants newuidmap for that. binfmt_misc is the namespace's own: the
# host's stays untouched. The command runs with a /proc of its own.
binfmt_aarch64=':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F'
in_arm64_ns() {
    local fifo=$work/userns.go
    rm -f "$fifo"; mkfifo "$fifo"
    unshare --user --mount --pid --fork --kill-child -- sh -c '
        read go <"$0" && [ "$go" = go ] || exit 1
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || exit 1
        printf "%s" "$1" >/proc/sys/fs/binfmt_misc/register || exit 1
        shift; exec "$@"' "$fifo" "$binfmt_aarch64" "$@" &
    userns_pid=$!
    # unshare forks the command's process (the pid namespace's first); its parent holds the maps,
    # once it is in the new namespace.
    for _ in $(seq 100); do
        [ "$(readlink "/proc/$userns_pid/ns/user")" != "$(readlink /proc/self/ns/user)" ] && break
        sleep 0.1
    done
    echo "0 0 65536" >"/proc/$userns_pid/uid_map"
    echo "0 0 65536" >"/proc/$userns_pid/gid_map"
    echo go >"$fifo"
    local rc=0
    wait "$userns_pid" || rc=$?
    userns_pid=
    return $rc
}

# --- Cached base systems --------------------------------------------------------------------------
base_tree() {
    local arch=$1 tree=$cache/bookworm-$arch
    if [ -f "$tree/.quarrow-complete" ]; then echo "$tree"; return; fi
    mkdir -p "$cache"
    rm -rf "$tree"
    local start=$(date +%s)
    if [ "$arch" = "$native" ]; then
        say "debootstrap $arch into $tree (once; cached)" >&2
        rm -rf "$tree.tmp"
        debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus \
            bookworm "$tree.tmp" "$mirror" >"$cache/debootstrap-$arch.log" 2>&1 ||
            { tail "$cache/debootstrap-$arch.log" >&2; fail "debootstrap $arch"; }
    else
        say "debootstrap $arch into $tree, second stage under qemu-user (once; cached)" >&2
        # The first stage (downloads) is kept when the second one fails.
        if [ ! -f "$tree.tmp/.quarrow-stage1" ]; then
            rm -rf "$tree.tmp"
            debootstrap --arch="$arch" --foreign --variant=minbase \
                --include=systemd,systemd-sysv,dbus bookworm "$tree.tmp" "$mirror" \
                >"$cache/debootstrap-$arch.log" 2>&1 ||
                { tail "$cache/debootstrap-$arch.log" >&2; fail "debootstrap $arch (first stage)"; }
            touch "$tree.tmp/.quarrow-stage1"
        fi
        in_arm64_ns env container=lxc chroot "$tree.tmp" /debootstrap/debootstrap --second-stage \
            >>"$cache/debootstrap-$arch.log" 2>&1 ||
            { tail "$cache/debootstrap-$arch.log" >&2; fail "debootstrap $arch (second stage)"; }
    fi
    rm -f "$tree.tmp/.quarrow-stage1"
    touch "$tree.tmp/.quarrow-complete"
    mv "$tree.tmp" "$tree"
    say "base system $arch ready in $(( $(date +%s) - start )) s" >&2
    echo "$tree"
}

# The files of a system, for "purge leaves nothing behind": what apt, dpkg, the journal and the
# running system change anyway (apt's and dpkg's records, caches, logs, /run, /tmp) is not looked
# at.
file_list() {
    (cd "$1" && find . \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run \
        -o -path ./tmp -o -path ./var/tmp -o -path ./var/log -o -path ./var/cache \
        -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/lib/systemd/catalog \
        -o -path ./var/lib/systemd/random-seed -o -path ./var/lib/systemd/timers \
        -o -path ./var/lib/systemd/coredump -o -path ./var/lib/dbus \
        -o -path ./root/checks \) -prune -o -print | sort)
}

# A fresh copy of the cached base system for ARCH at ROOT, with its sources and a folder for the
# checks' files (/root/checks).
copy_base() {
    local arch=$1 root=$2 base
    base=$(base_tree "$arch") || exit 1
    say "$arch: copying the base system"
    cp -a --reflink=auto "$base" "$root"
    rm -f "$root/.quarrow-complete"
    write_sources "$root"
    mkdir -p "$root/root/checks"
}

# ==================================================================================================
check_amd64() {
    local root ct init sim_pts
    root=$work/amd64
    copy_base amd64 "$root"
    cp "$pkgdir"/quarrow-serverd_"${version}"_amd64.deb "$pkgdir"/quarrow-server_"${version}"_amd64.deb \
        "$root/root/checks/"
    # The simulated radio: test equipment, so it is there before the first file list.
    local sim=${QUARROW_SIM_RADIO:-}
    if [ -z "$sim" ]; then
        say "amd64: building quarrow-sim-radio (the simulated K3) into build-check/"
        cmake -S "$repo" -B "$repo/build-check" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build "$repo/build-check" --target quarrow-sim-radio -j"$(nproc)" >/dev/null
        sim=$repo/build-check/tools/sim-radio/quarrow-sim-radio
    fi
    install -m 0755 "$sim" "$root/usr/local/bin/quarrow-sim-radio"

    ct=quarrow-check-$$
    say "amd64: booting it with systemd-nspawn"
    systemd-nspawn -D "$root" -M "$ct" --register=no --keep-unit -b --console=pipe \
        >"$work/console.log" 2>&1 </dev/null &
    nspawn_pid=$!
    init=
    for _ in $(seq 100); do
        # nspawn's first child sets the container up and goes; systemd is the one that stays.
        init=$(ps -o pid=,comm= --ppid "$nspawn_pid" | awk '$2 == "systemd" {print $1; exit}' || true)
        [ -n "$init" ] && break
        sleep 0.2
    done
    [ -n "$init" ] || { cat "$work/console.log"; fail "the container did not start"; }
    in_ct() { nsenter -t "$init" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
    local state
    for _ in $(seq 120); do
        state=$(in_ct systemctl is-system-running 2>/dev/null || true)
        case $state in running|degraded) break ;; esac
        sleep 1
    done
    say "amd64: systemd $(in_ct systemctl --version | head -n1 | cut -d' ' -f2) is $state"
    [ "$state" = running ] || [ "$state" = degraded ] || fail "the container's systemd is $state"

    in_ct apt-get update -q >"$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log"; fail "apt-get update"; }
    file_list "$root" >"$work/files-before"

    # --- quarrow-serverd --------------------------------------------------------------------------
    say "amd64: apt-get install ./quarrow-serverd_${version}_amd64.deb"
    local start=$(date +%s)
    in_ct apt-get install -y "/root/checks/quarrow-serverd_${version}_amd64.deb" \
        >"$work/install-serverd.log" 2>&1 || { cat "$work/install-serverd.log"; fail "install"; }
    say "   $(grep -E '^[0-9]+ upgraded' "$work/install-serverd.log") ($(( $(date +%s) - start )) s)"
    say "   new packages: $(sed -n '/^The following NEW packages/,/^[^ ]/{/^ /p}' "$work/install-serverd.log" |
        tr -s ' \n' ' ')"
    grep -iE 'not starting|warning|error' "$work/install-serverd.log" | sed 's/^/   apt: /' || true
    say "   conffiles: $(dpkg-deb -I "$root/root/checks/quarrow-serverd_${version}_amd64.deb" conffiles | tr '\n' ' ')"
    say "   after install: quarrow-server.service is $(in_ct systemctl is-enabled quarrow-server.service || true)" \
        "and $(in_ct systemctl is-active quarrow-server.service || true)"

    # Exposure as systemd-analyze rates it, the packaged unit with and without ReadWritePaths=
    # (the same unit before the lock folder was opened to it).
    mkdir -p "$root/root/checks/before" "$root/root/checks/after"
    cp "$root/lib/systemd/system/quarrow-server@.service" "$root/root/checks/after/quarrow-server@radio1.service"
    grep -v '^ReadWritePaths=/run/lock$' "$root/lib/systemd/system/quarrow-server@.service" \
        >"$root/root/checks/before/quarrow-server@radio1.service"
    cp "$root/lib/systemd/system/quarrow-server.service" "$root/root/checks/after/"
    grep -v '^ReadWritePaths=/run/lock$' "$root/lib/systemd/system/quarrow-server.service" \
        >"$root/root/checks/before/quarrow-server.service"
    local when unit
    for when in before after; do
        for unit in quarrow-server.service quarrow-server@radio1.service; do
            say "   exposure ($when ReadWritePaths=/run/lock) $unit:$(in_ct systemd-analyze security \
                --offline=true "/root/checks/$when/$unit" 2>/dev/null | sed -n 's/.*exposure level for [^:]*://p')"
        done
    done

    # --- The simulated radio and an instance pointed at it -------------------------------------
    in_ct systemd-run --quiet --unit=quarrow-check-sim-radio \
        -p StandardOutput=file:/run/quarrow-check-sim-radio.out /usr/local/bin/quarrow-sim-radio
    # It prints a link (in its /tmp folder, which the unit's PrivateTmp= hides) to its device.
    local sim_link=
    for _ in $(seq 100); do
        sim_link=$(in_ct head -n1 /run/quarrow-check-sim-radio.out 2>/dev/null || true)
        [ -n "$sim_link" ] && break
        sleep 0.2
    done
    sim_pts=$(in_ct readlink -f "$sim_link" || true)
    case $sim_pts in /dev/pts/*) ;; *) sim_pts= ;; esac
    [ -n "$sim_pts" ] || { in_ct systemctl status --no-pager quarrow-check-sim-radio;
        fail "quarrow-sim-radio printed no device"; }
    # As a serial port on Debian: group dialout, read and write for it.
    in_ct chgrp dialout "$sim_pts"
    in_ct chmod 0660 "$sim_pts"
    say "amd64: simulated K3 on $sim_pts ($(in_ct stat -c '%A %G' "$sim_pts"))"

    # The operator's steps (README): copy the settings, point them at the radio, enable.
    in_ct cp /etc/quarrow-server/quarrow-server.conf /etc/quarrow-server/radio1.conf
    in_ct sed -i -e "s|^QUARROW_PORT=.*|QUARROW_PORT=$sim_pts|" \
        -e "s|^QUARROW_TCP_PORT=.*|QUARROW_TCP_PORT=$tcp_port|" /etc/quarrow-server/radio1.conf
    # For this test only: a pseudo-terminal is not among the unit's serial devices.
    in_ct mkdir -p /etc/systemd/system/quarrow-server@radio1.service.d
    printf '[Service]\n# check-packages.sh: the simulated radio is a pseudo-terminal\nDeviceAllow=char-pts rw\n' \
        >"$root/etc/systemd/system/quarrow-server@radio1.service.d/check-pts.conf"
    in_ct systemctl daemon-reload
    in_ct systemctl enable --now quarrow-server@radio1.service 2>&1 | sed 's/^/   /'

    ask_id() {
        in_ct timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/'"$tcp_port"' || exit 1
            printf "id;" >&3; IFS= read -r -t 5 -d ";" reply <&3 && printf "%s;" "$reply"' 2>/dev/null
    }
    wait_answer() {
        local reply=
        for _ in $(seq 30); do
            reply=$(ask_id || true)
            [ "$reply" = "ID017;" ] && { echo "$reply"; return 0; }
            sleep 1
        done
        echo "${reply:-(nothing)}"
        return 1
    }
    local reply
    reply=$(wait_answer) || { in_ct journalctl -u quarrow-server@radio1 --no-pager | tail -20;
        fail "the instance answered '$reply' to id;"; }
    say "amd64: TCP client on port $tcp_port sent \"id;\", was answered \"$reply\""
    in_ct systemctl status --no-pager -n 5 quarrow-server@radio1.service 2>&1 | sed 's/^/   /' | head -16
    say "   exposure of the running instance:$(in_ct systemd-analyze security quarrow-server@radio1.service 2>/dev/null |
        sed -n 's/.*exposure level for [^:]*://p')"
    local locks
    locks=$(in_ct sh -c 'for f in /run/lock/LCK..*; do [ -e "$f" ] && echo "$f"; done')
    [ -n "$locks" ] || fail "no lock file /run/lock/LCK..* while the instance has the radio open"
    for f in $locks; do
        say "   lock file: $(in_ct stat -c '%n %A uid %u' "$f"), holds pid $(in_ct cat "$f" | tr -d ' \n')" \
            "(the service: $(in_ct systemctl show -p MainPID --value quarrow-server@radio1.service))"
    done

    # --- Stop and start -----------------------------------------------------------------------
    in_ct systemctl stop quarrow-server@radio1.service
    local after_stop
    after_stop=$(in_ct systemctl is-active quarrow-server@radio1.service || true)
    ask_id >/dev/null && fail "still answering after stop"
    in_ct sh -c 'ls /run/lock/LCK..* 2>/dev/null' && fail "lock file left after stop"
    say "amd64: stop: the instance is $after_stop, the TCP port refuses, the lock file is gone"
    in_ct systemctl start quarrow-server@radio1.service
    reply=$(wait_answer) || fail "after start the instance answered '$reply'"
    say "amd64: start: $(in_ct systemctl is-active quarrow-server@radio1.service), answered \"$reply\" again"

    # --- An upgrade (the same package again) restarts the running instance -------------------
    local pid_before pid_after
    pid_before=$(in_ct systemctl show -p MainPID --value quarrow-server@radio1.service)
    in_ct dpkg -i "/root/checks/quarrow-serverd_${version}_amd64.deb" >"$work/reinstall.log" 2>&1 ||
        { cat "$work/reinstall.log"; fail "dpkg -i over the installed package"; }
    reply=$(wait_answer) || fail "after the upgrade the instance answered '$reply'"
    pid_after=$(in_ct systemctl show -p MainPID --value quarrow-server@radio1.service)
    [ "$pid_before" != "$pid_after" ] || fail "the upgrade did not restart the instance"
    say "amd64: upgrade (dpkg -i of the package over itself): the instance was restarted" \
        "(pid $pid_before -> $pid_after) and answered \"$reply\""

    # --- Purge --------------------------------------------------------------------------------
    in_ct systemctl stop quarrow-check-sim-radio.service
    in_ct apt-get purge -y quarrow-serverd >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
    in_ct apt-get autoremove --purge -y >>"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "autoremove"; }
    grep -iE 'warning|error|not empty' "$work/purge.log" | sed 's/^/   apt: /' || true
    in_ct systemctl daemon-reload
    local leftover units procs
    units=$(in_ct systemctl list-units --all --no-legend --plain 'quarrow-server*' || true)
    procs=$(in_ct sh -c 'for p in /proc/[0-9]*; do cat $p/comm 2>/dev/null; done' | grep -c '^quarrow' || true)
    file_list "$root" >"$work/files-after"
    leftover=$(diff "$work/files-before" "$work/files-after" || true)
    say "amd64: purge + autoremove: $(grep -c '^Removing' "$work/purge.log") packages removed and purged;" \
        "units left: ${units:-none}; processes left: $procs; file differences: ${leftover:-none}"
    [ -z "$leftover" ] && [ -z "$units" ] && [ "$procs" = 0 ] || fail "purge left something behind"

    # --- quarrow-server, the window -------------------------------------------------------------
    say "amd64: apt-get install ./quarrow-server_${version}_amd64.deb ./quarrow-serverd_... xvfb xauth xdotool"
    start=$(date +%s)
    in_ct apt-get install -y "/root/checks/quarrow-server_${version}_amd64.deb" \
        "/root/checks/quarrow-serverd_${version}_amd64.deb" xvfb xauth xdotool \
        >"$work/install-window.log" 2>&1 || { cat "$work/install-window.log"; fail "install the window"; }
    say "   $(grep -E '^[0-9]+ upgraded' "$work/install-window.log") ($(( $(date +%s) - start )) s)"
    cat >"$root/root/checks/window.sh" <<EOF
#!/bin/bash
# Inside Xvfb, with the keyboard as an operator would (the tab order is tst_frmmain_keyboard's):
# the strip has the focus first, then the port list, Refresh, Open Port. Space on Open Port must
# bring up the box "K3 Status" (its text is on the screenshot). What proves the radio answered is
# the relay: Return closes the box, Ctrl+Tab shows Server Startup with the focus in the TCP port,
# which is typed over with $tcp_port, then Tab, Tab, Space on Start Server, and a TCP client's "id;" must
# be answered "ID017;" by the radio that Open Port opened.
set -u
shot() { cp /root/checks/fb/Xvfb_screen0 "/root/checks/\$1.xwd"; }
quarrow-server --simulate-radio >/root/checks/window.out 2>&1 &
pid=\$!
trap 'kill \$pid 2>/dev/null' EXIT
win=\$(timeout 30 xdotool search --sync --name '^Quarrow Server\$' | head -n1)
[ -n "\$win" ] || { echo "no window"; exit 1; }
echo "window \"Quarrow Server\" is up"
timeout 10 xdotool windowfocus --sync "\$win"; sleep 1
xdotool key --delay 200 Tab Tab Tab space
box=\$(timeout 20 xdotool search --sync --name '^K3 Status\$' | head -n1)
[ -n "\$box" ] || { echo "no K3 Status box after Open Port"; exit 1; }
sleep 1; shot open-port
echo "Open Port: box \"K3 Status\" shown"
xdotool key Return; sleep 1
xdotool search --name '^K3 Status\$' >/dev/null && { echo "the box did not close"; exit 1; }
# No window manager gives the focus back: the window takes it, and Open Port keeps it.
timeout 10 xdotool windowfocus --sync "\$win"; sleep 1
# Ctrl+Tab: Server Startup, the TCP port field focused with its text selected; typing replaces it.
xdotool key --delay 200 ctrl+Tab; sleep 0.5
xdotool key --delay 150 $(echo "$tcp_port" | sed 's/./& /g'); sleep 0.5
xdotool key --delay 200 Tab Tab space; sleep 2
reply=
for i in \$(seq 20); do
    reply=\$(timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$tcp_port || exit 1
        printf "id;" >&3; IFS= read -r -t 5 -d ";" r <&3 && printf "%s;" "\$r"' 2>/dev/null || true)
    [ "\$reply" = "ID017;" ] && break
    sleep 1
done
shot start-server
echo "Start Server on $tcp_port: TCP client sent \"id;\", was answered \"\${reply:-(nothing)}\""
[ "\$reply" = "ID017;" ]
EOF
    chmod +x "$root/root/checks/window.sh"
    mkdir -p "$root/root/checks/fb"
    local out rc=0
    out=$(in_ct timeout 120 xvfb-run -a -s "-screen 0 1024x768x24 -fbdir /root/checks/fb" \
        /root/checks/window.sh 2>&1) || rc=$?
    echo "$out" | sed 's/^/   /'
    [ -s "$root/root/checks/window.out" ] && sed 's/^/   window: /' "$root/root/checks/window.out"
    local shot
    for shot in open-port start-server; do
        if command -v convert >/dev/null && [ -f "$root/root/checks/$shot.xwd" ]; then
            mkdir -p "$repo/build-check"
            convert "xwd:$root/root/checks/$shot.xwd" "$repo/build-check/window-$shot.png" 2>/dev/null &&
                say "   screenshot: build-check/window-$shot.png"
        fi
    done
    [ $rc -eq 0 ] || fail "the window check"
    say "amd64: PASS"
}

# ==================================================================================================
check_arm64() {
    local root
    root=$work/arm64
    copy_base arm64 "$root"
    rm -f "$root/etc/resolv.conf"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    cp "$pkgdir"/quarrow-serverd_"${version}"_arm64.deb "$root/root/checks/"
    cat >"$root/root/checks/arm64.sh" <<EOF
#!/bin/bash
# Inside the arm64 system (every program an arm64 one, run by qemu-user).
set -eu
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive
echo "   uname -m: \$(uname -m); dpkg --print-architecture: \$(dpkg --print-architecture)"
apt-get update -q >/root/checks/apt-update.log 2>&1 || { cat /root/checks/apt-update.log; exit 1; }
start=\$(date +%s)
apt-get install -y /root/checks/quarrow-serverd_${version}_arm64.deb >/root/checks/install.log 2>&1 ||
    { cat /root/checks/install.log; exit 1; }
echo "   \$(grep -E '^[0-9]+ upgraded' /root/checks/install.log) (\$(( \$(date +%s) - start )) s)"
echo "   installed: \$(dpkg-query -W -f='\${Package} \${Version} \${Architecture}' quarrow-serverd)"
quarrow-serverd --simulate-radio --tcp-port $tcp_port --listen 127.0.0.1 2>/root/checks/serverd.log &
pid=\$!
reply=
for i in \$(seq 60); do
    reply=\$(timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$tcp_port || exit 1
        printf "id;" >&3; IFS= read -r -t 5 -d ";" r <&3 && printf "%s;" "\$r"' 2>/dev/null || true)
    [ "\$reply" = "ID017;" ] && break
    sleep 1
done
echo "   TCP client on port $tcp_port sent \"id;\", was answered \"\${reply:-(nothing)}\""
rc=0
kill \$pid; wait \$pid || rc=\$?
echo "   quarrow-serverd ended with \$rc on SIGTERM; its log:"
sed 's/^/     /' /root/checks/serverd.log
apt-get purge -y quarrow-serverd >/root/checks/purge.log 2>&1 && echo "   purged"
[ "\$reply" = "ID017;" ]
EOF
    chmod +x "$root/root/checks/arm64.sh"
    say "arm64: chroot under qemu-user: apt-get install ./quarrow-serverd_${version}_arm64.deb, start it, ask"
    in_arm64_ns sh -c '
        mount --rbind /dev "$0/dev" && mount -t proc proc "$0/proc" &&
        exec chroot "$0" /root/checks/arm64.sh' "$root" || fail "arm64 service check"
    say "arm64: PASS (installed with apt, answered under qemu-user; systemd not booted)"
}

if $prepare; then
    for arch in "${archs[@]}"; do base_tree "$arch" >/dev/null; done
    say "base systems ready: ${archs[*]}"
    exit 0
fi

# The checks listen on this TCP port of the host's network (the systems share it).
if (exec 3<>"/dev/tcp/127.0.0.1/$tcp_port") 2>/dev/null; then
    fail "TCP port $tcp_port is taken on this machine: set QUARROW_CHECK_TCP_PORT"
fi
for arch in "${archs[@]}"; do
    case $arch in
        amd64) check_amd64 ;;
        arm64) check_arm64 ;;
        *) fail "no check for $arch" ;;
    esac
done
say "all checks passed (${archs[*]})"
