#!/usr/bin/env bash
# Remakes the picture fixtures from Debian's icon themes (tango-icon-theme,
# adwaita-icon-theme) with ImageMagick's convert; see README.md. The files
# are committed: the tests never run this.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
T=/usr/share/icons/Tango
A=/usr/share/icons/Adwaita
rm -f -- *.png *.ico *.bmp *.gif *.jpg *.webp *.xpm *.svg *.svgz

# PNG as the themes ship them (8-bit RGBA, several sizes).
for n in places/folder places/user-trash apps/utilities-terminal apps/internet-web-browser \
  mimetypes/text-x-generic status/dialog-warning status/dialog-error apps/help-browser \
  devices/media-floppy apps/accessories-text-editor apps/system-file-manager places/start-here; do
  cp "$T/32x32/$n.png" "tango-32-$(basename "$n" | sed s/accessories-//).png"
done
for s in 16 22 24; do cp "$T/${s}x$s/places/folder.png" "tango-$s-folder.png"; done
for n in places/user-trash places/folder places/user-home places/network-server mimetypes/text-html \
  mimetypes/image-x-generic mimetypes/audio-x-generic mimetypes/x-office-calendar; do
  cp "$A/48x48/$n.png" "adwaita-48-$(basename "$n").png"
done
cp "$A/16x16/places/folder-open.png" adwaita-16-folder-open.png
cp "$A/24x24/places/folder-open.png" adwaita-24-folder-open.png
cp "$A/256x256/places/user-trash.png" adwaita-256-user-trash.png
cp "$A/512x512/places/folder-remote.png" adwaita-512-folder-remote.png

# Other PNG layouts of the same pictures.
convert "$T/32x32/apps/help-browser.png" -colors 200 PNG8:png-palette-help.png
convert "$T/32x32/places/folder.png" -background white -flatten PNG24:png-rgb-folder.png
convert "$A/48x48/places/user-home.png" -colorspace Gray PNG:png-grey-alpha-home.png
convert "$A/48x48/places/network-server.png" -depth 16 PNG64:png-16bit-server.png
convert "$T/22x22/places/folder.png" -interlace PNG png-interlaced-folder.png

# Icons: several sizes (32-bit bitmaps, 256 x 256 as PNG), 8-bit and 4-bit
# palettes, black and white (as 32-bit pixels), an icon without 32 x 32.
convert "$T/16x16/places/user-trash.png" "$T/32x32/places/user-trash.png" "$A/48x48/places/user-trash.png" \
  "$A/256x256/places/user-trash.png" ico-multi-trash.ico
convert "$T/16x16/places/folder.png" "$T/22x22/places/folder.png" "$A/48x48/places/folder.png" ico-no32-folder.ico
convert "$T/32x32/apps/utilities-terminal.png" -background white -flatten -colors 200 -type Palette \
  -compress none BMP3:- | convert - ico-8bit-terminal.ico
convert "$T/32x32/status/dialog-warning.png" -background white -flatten -colors 16 -type Palette \
  ico-4bit-warning.ico
convert "$T/32x32/places/start-here.png" -background white -flatten -monochrome ico-mono-start.ico
convert "$A/48x48/mimetypes/text-html.png" -resize 64x64 ico-64-html.ico

# BMP (24 bits, 32 bits with alpha) and GIF (index transparency).
convert "$T/32x32/apps/internet-web-browser.png" -background white -flatten -compress none BMP3:bmp24-browser.bmp
convert "$A/48x48/mimetypes/image-x-generic.png" -compress none BMP:bmp32-image.bmp
convert "$T/32x32/devices/media-floppy.png" gif-floppy.gif
convert "$A/48x48/mimetypes/audio-x-generic.png" gif-audio.gif

# JPEG (baseline, and progressive), WebP (lossless keeping the colour under
# transparent pixels, lossy with alpha, and an animation of two frames whose
# first is the Tango folder, lossless), an animated GIF and XPM (webp's cwebp
# and img2webp for WebP).
convert "$T/32x32/places/folder.png" -background white -flatten -quality 92 jpeg-folder.jpg
convert "$T/32x32/apps/help-browser.png" -background white -flatten -quality 85 -interlace JPEG \
  jpeg-progressive-help.jpg
cwebp -quiet -lossless -exact "$A/48x48/places/folder.png" -o webp-lossless-folder.webp
cwebp -quiet -q 80 "$T/32x32/places/user-trash.png" -o webp-lossy-trash.webp
img2webp -loop 0 -lossless -d 500 "$T/32x32/places/folder.png" -lossy -d 500 "$T/32x32/places/user-trash.png" \
  -o webp-animated.webp
convert -delay 50 -dispose Background "$T/32x32/places/folder.png" "$T/32x32/places/user-trash.png" gif-animated.gif
convert "$T/32x32/devices/media-floppy.png" xpm-floppy.xpm

# SVG as the theme ships its symbolic icons, and one gzipped (SVGZ).
for n in places/folder-symbolic places/user-trash-symbolic places/user-home-symbolic status/dialog-warning-symbolic; do
  cp "$A/scalable/$n.svg" "svg-adwaita-$(basename "$n").svg"
done
gzip -n -c "$A/scalable/mimetypes/text-x-generic-symbolic.svg" >svgz-adwaita-text-x-generic-symbolic.svgz
