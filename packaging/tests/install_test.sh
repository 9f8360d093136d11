#!/usr/bin/env bash
# Builds the three Debian packages from a configured and built tree, unpacks them with dpkg into
# a throw-away root and checks what a user gets: files and modes, the programs' versions, the
# menu entry, the systemd unit, and lintian.
#   install_test.sh BUILD_DIR VERSION
set -uo pipefail
umask 022  # the folders this script makes; the packages' own modes come from the packages
build=$(realpath "$1")
version=$2
arch=$(dpkg --print-architecture)

work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

echo "== cpack"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
debs=()
for package in kavro-agent kavro-desktop kavro-service; do
  deb="$work/debs/${package}_${version}_${arch}.deb"
  if [ -f "$deb" ]; then debs+=("$deb"); else fail "no $deb"; fi
done
[ ${#debs[@]} -eq 3 ] || exit 1

echo "== control fields"
field() { dpkg-deb -f "$work/debs/${1}_${version}_${arch}.deb" "$2"; }
for package in kavro-agent kavro-desktop kavro-service; do
  [ "$(field $package Version)" = "$version" ] || fail "$package: version $(field $package Version)"
  # dpkg-shlibdeps ran: the C library and the C++ runtime are named with versions.
  depends=$(field $package Depends)
  for library in libc6 libstdc++6; do
    [[ $depends == *"$library (>="* ]] || fail "$package: Depends lacks $library: $depends"
  done
  # Every file belongs to root.
  if dpkg-deb -c "$work/debs/${package}_${version}_${arch}.deb" | awk '$2 != "root/root"' | grep -q .; then
    fail "$package: files not owned by root"
  fi
done
for dependency in libqt6widgets6 fonts-noto-core fonts-noto-ui-core fonts-material-design-icons-iconfont; do
  [[ $(field kavro-desktop Depends) == *"$dependency"* ]] || fail "kavro-desktop does not depend on $dependency"
done
for dependency in libsqlite3-0 adduser; do
  [[ $(field kavro-service Depends) == *"$dependency"* ]] || fail "kavro-service does not depend on $dependency"
done

echo "== dpkg --unpack into a throw-away root"
root="$work/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/status"
# Unpacking places the files and records the conffiles (as .dpkg-new until configured); the
# maintainer scripts (a system user, systemd) are left to a real system. dpkg refuses files that
# two packages both claim.
if ! dpkg --root="$root" --admindir="$admin" --force-depends --force-not-root \
     --unpack "${debs[@]}" >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log"
  fail "dpkg --unpack"
fi
conffiles=$(dpkg-query --admindir="$admin" -W -f='${Conffiles}' kavro-service)
[[ $conffiles == *"/etc/kavro-service/kavro-service.conf "* ]] || fail "kavro-service.conf is no conffile: $conffiles"

echo "== files and modes"
# path, type (f file, l link), mode
expect=(
  "usr/bin/kavro-agent f 755"
  "usr/bin/kavro-service f 755"
  "usr/bin/KavroDesktop f 755"
  "usr/libexec/kavro/launchctl f 755"
  "usr/libexec/kavro/kavro-agent f 755"
  "usr/share/kavro/Resources/kavro-agent l 777"
  "usr/share/applications/local.kavro.KavroDesktop.desktop f 644"
  "usr/share/icons/hicolor/scalable/apps/kavro.svg f 644"
  "lib/systemd/system/kavro-service.service f 644"
  "etc/kavro-service/kavro-service.conf.dpkg-new f 644"
  "usr/share/man/man1/kavro-agent.1.gz f 644"
  "usr/share/man/man1/kavro-service.1.gz f 644"
  "usr/share/man/man1/KavroDesktop.1.gz f 644"
)
for size in 16 22 24 32 48 64 128 256 512; do
  expect+=("usr/share/icons/hicolor/${size}x${size}/apps/kavro.png f 644")
done
for package in kavro-agent kavro-desktop kavro-service; do
  expect+=("usr/share/doc/$package/copyright f 644" "usr/share/doc/$package/changelog.gz f 644")
done
for line in "${expect[@]}"; do
  read -r path type mode <<<"$line"
  if [ "$type" = l ]; then
    [ -L "$root/$path" ] || { fail "$path is not a link"; continue; }
  else
    [ -f "$root/$path" ] && [ ! -L "$root/$path" ] || { fail "$path is missing"; continue; }
  fi
  actual=$(stat -c %a "$root/$path")
  [ "$actual" = "$mode" ] || fail "$path has mode $actual, not $mode"
done
# The app's agent resource resolves, inside the root, to the agent in libexec.
[ "$(readlink -f "$root/usr/share/kavro/Resources/kavro-agent")" = "$(readlink -f "$root/usr/libexec/kavro/kavro-agent")" ] \
  || fail "share/kavro/Resources/kavro-agent does not lead to libexec/kavro/kavro-agent"
cmp -s "$root/usr/libexec/kavro/kavro-agent" "$root/usr/bin/kavro-agent" \
  || fail "the desktop's agent differs from the kavro-agent package's"
# Directories are 0755; nothing else is executable or writable by group or others.
if odd=$(find "$root" -path "$admin" -prune -o -type d ! -perm 755 -print | grep -v "^$admin\$"); [ -n "$odd" ]; then
  fail "directories not 0755: $odd"
fi
if odd=$(find "$root" -path "$admin" -prune -o -type f -perm /022 -print); [ -n "$odd" ]; then
  fail "files writable by group or others: $odd"
fi
# The icons are PNGs of their size (IHDR width and height, big-endian).
for size in 16 22 24 32 48 64 128 256 512; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/kavro.png"
  [ -f "$png" ] || continue
  read -r w0 w1 w2 w3 h0 h1 h2 h3 < <(od -An -tu1 -j16 -N8 "$png")
  [ $(((w0 << 24) + (w1 << 16) + (w2 << 8) + w3)) = "$size" ] && [ $(((h0 << 24) + (h1 << 16) + (h2 << 8) + h3)) = "$size" ] \
    || fail "$png is not ${size}x${size}"
done
# Changelogs are gzip -9n: valid, and without a time stamp or name in the header.
for package in kavro-agent kavro-desktop kavro-service; do
  changelog="$root/usr/share/doc/$package/changelog.gz"
  [ -f "$changelog" ] || continue
  gzip -t "$changelog" || fail "$changelog is no gzip file"
  [ "$(od -An -tx1 -j3 -N5 "$changelog" | tr -d ' ')" = "0000000000" ] || fail "$changelog has a name or time stamp"
  zcat "$changelog" | head -1 | grep -q "^kavro ($version) " || fail "$changelog does not start with version $version"
done

echo "== --version"
check_version() {
  local expected=$1
  shift
  local output
  output=$("$@" 2>&1) || fail "$* exited with $?"
  [ "$output" = "$expected" ] || fail "$* printed '$output', not '$expected'"
}
check_version "kavro-service $version" "$root/usr/bin/kavro-service" --version
check_version "KavroDesktop $version" env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/KavroDesktop" --version
check_version "launchctl (Kavro stand-in) $version" "$root/usr/libexec/kavro/launchctl" --version

echo "== desktop-file-validate"
desktop-file-validate "$root/usr/share/applications/local.kavro.KavroDesktop.desktop" || fail "desktop-file-validate"

echo "== systemd-analyze verify"
# Offline, in a root with this machine's system units (the targets the unit is ordered after)
# and the package's files, so that its program is looked up where the package puts it.
vroot="$work/verify-root"
mkdir -p "$vroot/lib/systemd" "$vroot/usr/bin" "$vroot/etc/kavro-service"
cp -a /lib/systemd/system "$vroot/lib/systemd/"
cp -a "$root/lib/systemd/system/kavro-service.service" "$vroot/lib/systemd/system/"
cp -a "$root/usr/bin/kavro-service" "$vroot/usr/bin/"
cp -a "$root/etc/kavro-service/kavro-service.conf.dpkg-new" "$vroot/etc/kavro-service/kavro-service.conf"
unit="$vroot/lib/systemd/system/kavro-service.service"
verify=$(systemd-analyze verify --root="$vroot" --man=no --generators=no "$unit" 2>&1)
verify_status=$?
echo "$verify"
[ $verify_status = 0 ] || fail "systemd-analyze verify exited with $verify_status"
if grep -F "kavro-service.service" <<<"$verify" | grep -q .; then fail "systemd-analyze verify complains about the unit"; fi
security=$(systemd-analyze security --offline=yes --root="$vroot" "$unit" 2>&1)
echo "$security" | tail -1
# docs/packaging.md states the exposure level: keep the unit at least as strict.
grep -q "Overall exposure level for kavro-service.service: 1\.[0-9] OK" <<<"$security" \
  || fail "systemd-analyze security: exposure level above 1.9"

echo "== lintian"
if ! lintian --fail-on error --tag-display-limit 0 "${debs[@]}" 2>&1 | tee "$work/lintian.log"; then
  fail "lintian reports errors"
fi

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "All package checks passed"
