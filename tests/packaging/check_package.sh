#!/bin/sh
# Usage: check_package.sh BUILD_DIR SOURCE_DIR VERSION
# Makes the package of BUILD_DIR with CPack (quickly: gzip, not xz) in a throw-away folder and
# checks it with dpkg-deb.
set -eu
build=$1
source=$2
version=$3
arch=$(dpkg --print-architecture)
multiarch=$(gcc -print-multiarch)
out=$(mktemp -d "${TMPDIR:-/tmp}/velmora-package-XXXXXX")
trap 'rm -rf "$out"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! cpack --config "$build/CPackConfig.cmake" -B "$out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  exit 1
fi
deb=$out/velmora_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  echo "FAIL: no velmora_${version}_${arch}.deb; CPack made: $(ls "$out")" >&2
  exit 1
fi

# Control fields.
[ "$(dpkg-deb -f "$deb" Package)" = velmora ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version), want $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture: $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
depends_on() {
  echo "$depends" | tr ',|' '\n\n' | awk '{print $1}' | grep -qx "$1"
}

# Files: the program, the desktop entry and icons as in the source tree, and every licence text
# of the source tree.
dpkg-deb -c "$deb" | awk '{print $6}' >"$out/contents"
in_package() {
  grep -qx "./$1" "$out/contents" || fail "not in the package: /$1"
}
in_package usr/bin/corvane
dpkg-deb -x "$deb" "$out/root"
for pair in "packaging/velmora.desktop usr/share/applications/velmora.desktop" \
            "web/velmora-icon-256.png usr/share/icons/hicolor/256x256/apps/velmora.png" \
            "web/velmora-icon.png usr/share/icons/hicolor/128x128/apps/velmora.png"; do
  set -- $pair
  in_package "$2"
  cmp -s "$source/$1" "$out/root/$2" || fail "/$2 is not $1"
done
(cd "$source" && {
  find . -maxdepth 1 -type f \( -name 'LICENSE*' -o -name 'LICENCE*' -o -name 'COPYING*' \)
  find ./web -name node_modules -prune -o -type f \( -name 'LICEN[CS]E*' -o -name 'COPYING*' -o -name 'OFL*' \) -print
}) | while read -r licence; do
  grep -qx "./usr/share/doc/velmora/${licence#./}" "$out/contents" || echo "$licence"
done >"$out/missing-licences"
[ ! -s "$out/missing-licences" ] || fail "licence texts not in /usr/share/doc/velmora: $(cat "$out/missing-licences")"

# Depends: the Debian package of every library the program names, and of those it opens itself
# (the window's toolkit: sonames among its strings), plus GTK, which the window calls directly.
program=$out/root/usr/bin/corvane
{
  readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
  strings "$program" | grep -E '^lib[A-Za-z0-9._+-]+\.so\.[0-9]+$' || true
} | sort -u >"$out/libraries"
grep -q '^libwebkit2gtk-4.1.so' "$out/libraries" || fail "the program no longer names libwebkit2gtk-4.1"
while read -r library; do
  owner=$(dpkg -S "$library" 2>/dev/null | awk -v lib="$multiarch/$library" '
    $NF == "/lib/" lib || $NF == "/usr/lib/" lib { sub(/[:,].*/, "", $1); print $1; exit }')
  if [ -z "$owner" ]; then
    fail "no Debian package holds $library"
  elif ! depends_on "$owner"; then
    fail "Depends lacks $owner (for $library): $depends"
  fi
done <"$out/libraries"
for package in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libsqlite3-0 libtbb12; do
  depends_on "$package" || fail "Depends lacks $package: $depends"
done

[ "$failures" -eq 0 ] || exit 1
echo "velmora_${version}_${arch}.deb: $(wc -l <"$out/contents") entries; Depends: $depends"
