#!/usr/bin/env bash
# Draws the monitor's three tray images with ImageMagick: a seal with a pen nib, blue for the
# program (101), green while the service runs (104), grey once it has ended (105). Run once;
# the PNG files are committed.
set -euo pipefail
cd "$(dirname "$0")/.."
out=VelantoMonitor/icons
mkdir -p "$out"
for spec in 101:#1f5fbf 104:#1e8e3e 105:#7a7f87; do
  image=${spec%%:*}
  colour=${spec#*:}
  convert -size 128x128 xc:none \
    -fill "$colour" -draw "circle 64,64 64,6" \
    -fill none -stroke white -strokewidth 6 -draw "circle 64,64 64,20" \
    -stroke none -fill white \
    -draw "polygon 64,30 84,64 70,96 58,96 44,64" \
    -fill "$colour" -draw "circle 64,66 64,73" -draw "rectangle 62,73 66,94" \
    -resize 64x64 "$out/KestovaQvCAPIVelanto-$image.png"
done
echo "Icons written to $out"
