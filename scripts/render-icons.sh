#!/bin/sh
# Renders resources/quarrow-server.svg to the PNGs installed in the hicolor icon theme
# (resources/icons/NxN/quarrow-server.png) and to the window's own icon (resources/quarrow.png,
# 32 px: the About box shows it at its natural size). Needs rsvg-convert (librsvg2-bin).
set -eu

cd "$(dirname "$0")/.."
svg=resources/quarrow-server.svg
command -v rsvg-convert >/dev/null || { echo "rsvg-convert missing: apt-get install librsvg2-bin" >&2; exit 1; }

for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "resources/icons/${size}x${size}"
    rsvg-convert --width "$size" --height "$size" --format png \
        --output "resources/icons/${size}x${size}/quarrow-server.png" "$svg"
done
cp resources/icons/32x32/quarrow-server.png resources/quarrow.png
