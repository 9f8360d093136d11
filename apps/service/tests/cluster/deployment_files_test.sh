#!/bin/bash
# The deployment files in docs/cluster/ as their programs read them: haproxy.cfg by
# `haproxy -c`, nginx.conf by `nginx -t` (where nginx is installed) and the template unit
# kavro-service@.service by `systemd-analyze verify`, for instance 1, with its options files.
# Usage: deployment_files_test.sh SOURCE_DIR KAVRO_SERVICE_BINARY
# Exits 77 (skipped) when haproxy is missing, with a message.
set -u
source_dir=$1
service_binary=$2
files="$source_dir/docs/cluster"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! command -v haproxy >/dev/null; then
  echo "SKIPPED: haproxy is not installed (scripts/setup installs Debian's haproxy)"
  exit 77
fi

# A throw-away certificate where the files name the real one.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kavro.example.org \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null || { echo "FAIL: openssl req"; exit 1; }
cat "$work/cert.pem" "$work/key.pem" >"$work/combined.pem"

echo "== haproxy -c"
sed "s|/etc/haproxy/kavro.pem|$work/combined.pem|" "$files/haproxy.cfg" >"$work/haproxy.cfg"
haproxy -c -f "$work/haproxy.cfg" || fail "haproxy -c rejects haproxy.cfg"

echo "== nginx -t"
if command -v nginx >/dev/null; then
  sed -e "s|/etc/nginx/kavro/fullchain.pem|$work/cert.pem|" -e "s|/etc/nginx/kavro/key.pem|$work/key.pem|" \
    "$files/nginx.conf" >"$work/kavro.conf"
  printf 'pid %s/nginx.pid;\nerror_log %s/error.log;\nevents {}\nhttp {\n  include %s/kavro.conf;\n}\n' \
    "$work" "$work" "$work" >"$work/nginx.conf"
  nginx -t -e "$work/error.log" -c "$work/nginx.conf" -p "$work" || fail "nginx -t rejects nginx.conf"
else
  echo "skipped: nginx is not installed"
fi

echo "== systemd-analyze verify"
if command -v systemd-analyze >/dev/null && [ -d /lib/systemd/system ]; then
  # Offline, in a root with this machine's system units and the files where the unit names them.
  root="$work/root"
  mkdir -p "$root/lib/systemd" "$root/usr/bin" "$root/etc/kavro-service" "$root/etc/systemd/system"
  cp -a /lib/systemd/system "$root/lib/systemd/"
  cp "$service_binary" "$root/usr/bin/kavro-service"
  cp "$files/cluster.conf" "$root/etc/kavro-service/cluster.conf"
  cp "$files/instance-1.conf" "$root/etc/kavro-service/instance-1.conf"
  cp "$files/kavro-service@.service" "$root/etc/systemd/system/"
  ln -s kavro-service@.service "$root/etc/systemd/system/kavro-service@1.service"
  verify=$(systemd-analyze verify --root="$root" --man=no --generators=no \
    "$root/etc/systemd/system/kavro-service@1.service" 2>&1)
  status=$?
  echo "$verify"
  [ $status = 0 ] || fail "systemd-analyze verify exited with $status"
  if grep -F "kavro-service@" <<<"$verify" | grep -q .; then fail "systemd-analyze verify complains about the unit"; fi
else
  echo "skipped: systemd-analyze is not installed"
fi

[ $failures = 0 ] || exit 1
echo "all deployment files accepted"
