#!/bin/sh
# Draws the interface's pictures and the window icons (our own artwork) with
# ImageMagick. The results are committed; run this only to change the drawings.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
public=$here/ui/public
icons=$here/icons
font=/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Points of a quarter ring (centre x y, inner and outer radius) opening up and right.
ring() {
  awk -v cx="$1" -v cy="$2" -v r0="$3" -v r1="$4" 'BEGIN {
    n = 24; pi = atan2(0, -1)
    for (i = 0; i <= n; i++) { a = -pi / 2 + i * pi / 2 / n; printf "%.1f,%.1f ", cx + r1 * cos(a), cy + r1 * sin(a) }
    for (i = n; i >= 0; i--) { a = -pi / 2 + i * pi / 2 / n; printf "%.1f,%.1f ", cx + r0 * cos(a), cy + r0 * sin(a) }
  }'
}

# Logo: a green tile with a screen and three casting waves rising from its corner.
logo() {
  size=$1 out=$2
  # A fine grain on the gradient, like the rice-paper texture of the brand.
  convert -seed 11 -size 512x512 gradient:'#3ccf8e-#0f6e55' -attenuate 0.01 +noise Gaussian "$tmp/grad.png"
  convert -size 512x512 xc:none -fill white -draw "roundrectangle 8,8 503,503 112,112" "$tmp/mask.png"
  convert "$tmp/grad.png" "$tmp/mask.png" -alpha off -compose CopyOpacity -composite \
    -fill none -stroke white -strokewidth 28 \
    -draw "roundrectangle 96,112 416,344 30,30" \
    -strokewidth 0 -fill white -draw "roundrectangle 196,380 316,404 12,12" \
    -stroke none -fill white \
    -draw "polygon $(ring 156 292 51 73)" -draw "polygon $(ring 156 292 101 123)" \
    -draw "circle 156,292 156,274" \
    -resize "${size}x${size}" -strip -define png:color-type=6 "PNG32:$out"
}

logo 512 "$public/logo.png"
logo 32 "$icons/32x32.png"
logo 128 "$icons/128x128.png"
logo 256 "$icons/128x128@2x.png"
logo 512 "$icons/icon.png"

# A control-centre-like panel; the screen-mirroring tile is the one the help points at.
# Its backdrop is the blurred, grainy material such panels are drawn on.
w=616 h=994
convert -seed 5 -size ${w}x${h} plasma:'#3a3f52-#23252e' -blur 0x12 -attenuate 0.02 +noise Gaussian \
  -fill 'rgba(30,30,36,0.55)' -draw "rectangle 0,0 $((w - 1)),$((h - 1))" "$tmp/backdrop.png"
convert -size ${w}x${h} xc:none -fill white -draw "roundrectangle 0,0 $((w - 1)),$((h - 1)) 40,40" "$tmp/panel.png"
convert "$tmp/backdrop.png" "$tmp/panel.png" -alpha off -compose CopyOpacity -composite -compose Over \
  -fill 'rgba(255,255,255,0.10)' \
  -draw "roundrectangle 28,28 300,300 28,28" \
  -draw "roundrectangle 316,28 588,156 28,28" \
  -draw "roundrectangle 316,172 588,300 28,28" \
  -draw "roundrectangle 28,316 588,444 28,28" \
  -draw "roundrectangle 28,460 588,588 28,28" \
  -draw "roundrectangle 28,604 588,732 28,28" \
  -draw "roundrectangle 28,748 588,966 28,28" \
  -fill '#0a84ff' -draw "circle 92,92 92,60" -draw "circle 92,164 92,132" -draw "circle 92,236 92,204" \
  -fill 'rgba(255,255,255,0.25)' -draw "circle 380,92 380,60" -draw "circle 380,236 380,204" \
  -fill white -stroke white -strokewidth 0 \
  -font "$font" -pointsize 26 \
  -draw "text 140,88 '无线局域网'" -draw "text 140,160 '蓝牙'" -draw "text 140,232 '隔空投送'" \
  -draw "text 428,100 '专注模式'" -draw "text 428,244 '键盘亮度'" \
  -draw "text 60,356 '屏幕镜像'" -draw "text 60,500 '显示器'" -draw "text 60,644 '声音'" \
  -draw "text 60,790 '正在播放'" \
  -fill 'rgba(255,255,255,0.22)' -draw "roundrectangle 60,530 556,556 13,13" -draw "roundrectangle 60,674 556,700 13,13" \
  -fill white -draw "roundrectangle 60,530 380,556 13,13" -draw "roundrectangle 60,674 300,700 13,13" \
  -fill none -stroke white -strokewidth 5 \
  -draw "roundrectangle 72,378 132,418 6,6" -draw "roundrectangle 96,394 156,434 6,6" \
  -stroke none -fill 'rgba(255,255,255,0.55)' -font "$font" -pointsize 22 \
  -draw "text 176,414 '将屏幕投放到其他设备'" \
  -fill 'rgba(255,255,255,0.18)' -draw "roundrectangle 60,820 180,940 18,18" \
  -fill 'rgba(255,255,255,0.55)' -draw "text 204,870 '未在播放'" \
  -fill none -stroke '#ffd60a' -strokewidth 6 -draw "roundrectangle 22,310 594,450 32,32" \
  -strip -define png:color-type=6 "PNG32:$public/macos-control-center-screenshot.png"
