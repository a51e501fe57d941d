#!/usr/bin/env bash
# The self-test's pictures: colours at fixed points, and each picture against its reference with
# the run's own values (ports, database name) masked out.
set -euo pipefail
shots="$1"
reference="$2"
fail() { echo "FAIL: $*"; exit 1; }

# rgb FILE X Y: "r g b" of one pixel.
rgb() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r+0.5)] %[fx:int(255*p{$2,$3}.g+0.5)] %[fx:int(255*p{$2,$3}.b+0.5)]" info:; }
# probe FILE X Y WHAT TEST: TEST is an arithmetic expression over r, g and b.
probe() {
  local r g b
  read -r r g b <<<"$(rgb "$1" "$2" "$3")"
  (( $5 )) || fail "$(basename "$1") at $2,$3 is not $4: rgb($r,$g,$b)"
}

probe "$shots/02-calisiyor.png" 900 52 "the green pill" "g > r + 20 && g > b"
probe "$shots/03-durduruldu.png" 900 52 "the red pill" "r > g + 20 && r > b"
probe "$shots/05-dogrulama.png" 893 301 "the white bubble" "r > 235 && g > 235 && b > 235"
probe "$shots/05-dogrulama.png" 739 294 "the bubble's amber icon" "r > 200 && g > 120 && g < 190 && b < 80"
probe "$shots/04-yedek.png" 893 301 "the page without a bubble" "r < 120 && g < 120"
probe "$shots/06-guncelleme.png" 460 389 "the 42 % fill" "b > 200 && r < 150"
probe "$shots/06-guncelleme.png" 480 389 "the empty track" "b < 120"
probe "$shots/06-guncelleme.png" 634 417 "a panel without the retry button" "b < 120"
probe "$shots/07-guncelleme-hata.png" 634 417 "the retry button" "b > 200 && r < 150"

# What differs from run to run: the ports and the database name.
mask=(-fill black -draw "rectangle 55,200 340,228" -draw "rectangle 245,385 420,412"
      -draw "rectangle 715,168 946,209" -draw "rectangle 715,241 946,282" -draw "rectangle 478,386 707,427")
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for f in "$reference"/*.png; do
  name="$(basename "$f")"
  [ -f "$shots/$name" ] || fail "no $name"
  convert "$shots/$name" "${mask[@]}" "$tmp/a.png"
  convert "$f" "${mask[@]}" "$tmp/b.png"
  differing="$(compare -metric AE -fuzz 6% "$tmp/a.png" "$tmp/b.png" null: 2>&1 || true)"
  differing="${differing%% *}"
  [ "$differing" -lt 3600 ] || fail "$name differs from its reference in $differing pixels"
done
