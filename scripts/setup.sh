#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run the program, plus any
# packages named as arguments (the bench's peers, for example).
set -euo pipefail
# fonts-liberation brings Liberation Sans Narrow, in which the fixed layouts read at 9 pt.
packages=(cmake g++ make python3 qt6-base-dev fonts-dejavu-core fonts-dejavu-extra fonts-liberation "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]}; run this script as root (or with sudo)." >&2
        exit 1
    fi
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
