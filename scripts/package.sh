#!/usr/bin/env bash
# Builds the Debian packages quarrow-serverd (the service) and quarrow-server (the window
# program) from debian/: for this machine (amd64) and, cross-built with Debian's multiarch (the
# arm64 cross compiler and Qt's arm64 packages), for arm64. Then lintian checks each build.
#
#   scripts/package.sh [--arch amd64|arm64]...     (default: this machine's architecture, then arm64)
#
# Installs what it needs from Debian's archive first (as root; the arm64 architecture is added to
# dpkg). The build runs the tests: all of them for this machine; for arm64 those of the core that
# qemu-user can run (qemu-user-static; debian/rules says which and why). DEB_BUILD_OPTIONS=nocheck
# builds the two programs alone and runs no test (CI does so: it runs the suite separately).
#
# The source is copied (the files git knows or would add) to $PKG_DIR/src, so the work tree stays
# clean. Results in $PKG_DIR (default build-pkg/): the .deb, .changes and .buildinfo files,
# build-<arch>.log and lintian-<arch>.txt. Exits non-zero when a build fails or lintian reports an
# error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${PKG_DIR:-$root/build-pkg}
native=$(dpkg --print-architecture)

archs=()
while [ $# -gt 0 ]; do
    case $1 in
        --arch) archs+=("$2"); shift 2 ;;
        --arch=*) archs+=("${1#--arch=}"); shift ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "package.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
[ ${#archs[@]} -gt 0 ] || archs=("$native" arm64)

nocheck=false
case " ${DEB_BUILD_OPTIONS:-} " in *" nocheck "*) nocheck=true ;; esac

# --- What the builds need, from Debian's archive -------------------------------------------------
# Beside what scripts/setup.sh installs for every build (compiler, cmake, Qt, the tests' fonts).
packages=(dpkg-dev debhelper lintian)
cross=false
for arch in "${archs[@]}"; do
    if [ "$arch" != "$native" ]; then
        cross=true
        packages+=("crossbuild-essential-$arch" "qt6-base-dev:$arch")
        $nocheck || packages+=(qemu-user-static)
    fi
done
# The cross-build's packages are found only once dpkg knows their architecture.
for arch in "${archs[@]}"; do
    if [ "$arch" != "$native" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "dpkg lacks the $arch architecture; run this script as root (or with sudo)." >&2
            exit 1
        fi
        dpkg --add-architecture "$arch"
    fi
done
scripts/setup.sh "${packages[@]}"

# --- The source, copied ----------------------------------------------------------------------------
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
cmake_version=$(sed -n 's/^project(QuarrowServer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "${version%%-*}" != "$cmake_version" ]; then
    echo "package.sh: debian/changelog says $version, CMakeLists.txt $cmake_version: add a" \
         "changelog entry (dch -v $cmake_version)" >&2
    exit 1
fi
mkdir -p "$out"
rm -rf "$out/src"
src=$out/src/quarrow-server-$version
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$src" -xf -
else
    tar --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - . | tar -C "$src" -xf -
fi

# --- The builds -----------------------------------------------------------------------------------
status=0
summary=()
for arch in "${archs[@]}"; do
    log=$out/build-$arch.log
    start=$(date +%s)
    build=(dpkg-buildpackage -b -us -uc -j"$(nproc)")
    how=native
    if [ "$arch" != "$native" ]; then
        build+=(-a "$arch")
        how=cross
        $nocheck || how="cross, tests under qemu-user"
    fi
    echo "== $arch ($how): building, log in $log"
    rm -f "$out"/*_"$version"_"$arch".{deb,changes,buildinfo}
    if ! (cd "$src" && "${build[@]}") >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "== $arch: the build failed after $(( $(date +%s) - start )) s (log: $log)" >&2
        status=1
        summary+=("$arch: build FAILED")
        continue
    fi
    mv "$out/src"/*_"$version"_"$arch".{deb,changes,buildinfo} "$out"/
    seconds=$(( $(date +%s) - start ))
    grep -E '^[0-9]+% tests passed|^Total Test time' "$log" || true
    # lintian: errors fail the script; warnings (and the overrides used) are listed.
    lintian_result=ok
    if ! lintian --fail-on error --show-overrides "$out/quarrow-server_${version}_$arch.changes" \
            >"$out/lintian-$arch.txt" 2>&1; then
        lintian_result=ERRORS
        status=1
    fi
    echo "-- lintian ($arch):"
    sed 's/^/   /' "$out/lintian-$arch.txt"
    errors=$(grep -c '^E: ' "$out/lintian-$arch.txt" || true)
    warnings=$(grep -c '^W: ' "$out/lintian-$arch.txt" || true)
    summary+=("$arch: built in $seconds s; lintian $lintian_result ($errors errors, $warnings warnings)")
    for deb in "$out"/*_"${version}_$arch".deb; do
        echo "   $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
    done
done

# The copied source and its build folders stay for a look after a failure.
[ $status -ne 0 ] || rm -rf "$out/src"
echo "== Packages in $out:"
(cd "$out" && ls -1 ./*.deb 2>/dev/null | sed 's|^\./|   |') || true
printf '== %s\n' "${summary[@]}"
exit $status
