#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the tree; then builds
# the Debian package, installs it with dpkg, runs the installed program and
# removes the package again (the package step needs root).
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs the self-test of the given program (which listens on port 29460) in
# a network namespace of its own, so that no other program on the machine,
# such as the user's own Brindlemar, can hold that port: directly as root,
# else in a user namespace. Where neither can be made, on ports picked at
# random from the dynamic range, another one when the first was taken.
# Prints the self-test's output; fails with its status.
selftest() {
  local exe=$1 data=$2 ns=(--net) port out
  [ "$(id -u)" -eq 0 ] || ns=(--map-root-user --net)
  if unshare "${ns[@]}" true 2>/dev/null; then
    BRINDLEMAR_DATA_DIR=$data unshare "${ns[@]}" \
      sh -c 'ip link set lo up && exec "$0" --test-http-loopback' "$exe"
    return
  fi
  for _ in 1 2 3 4 5; do
    port=$((49152 + RANDOM % 16000))
    if out=$(BRINDLEMAR_DATA_DIR=$data BRINDLEMAR_SELFTEST_PORT=$port "$exe" --test-http-loopback)
    then
      echo "$out"
      return 0
    fi
    # Taken by something else: try another port. Otherwise a real failure.
    ss -Hltn "sport = :$port" | grep -q . || return 1
  done
  return 1
}

# --- install tree ---------------------------------------------------------
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/brindlemar share/applications/com.tarnwick.brindlemar.desktop \
         share/icons/hicolor/scalable/apps/brindlemar.svg share/man/man1/brindlemar.1 \
         lib/systemd/user/brindlemar.service lib/systemd/user/brindlemar-hub.service \
         lib/brindlemar/brindlemar-desktop.so; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/brindlemar" ] || fail "binary not executable"
"$prefix/bin/brindlemar" --version | grep -qx 'Brindlemar v1.0.0' || fail "--version"
out=$(selftest "$prefix/bin/brindlemar" "$scratch/tree-data") || fail "self-test of the tree"
[ "$out" = "BRINDLEMAR_HTTP_SELFTEST_OK scrubbed=1 cards=1" ] || fail "tree self-test: $out"

out=$(desktop-file-validate "$prefix/share/applications/com.tarnwick.brindlemar.desktop" 2>&1)
[ -z "$out" ] || fail "desktop entry: $out"

page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/brindlemar.1" 2>&1)
for section in NAME SYNOPSIS OPTIONS ENVIRONMENT FILES "HTTP API" "EXIT STATUS" EXAMPLES; do
  grep -q "^$section" <<<"$page" || fail "man page lacks $section"
done

unit=$prefix/lib/systemd/user/brindlemar.service
grep -qx "ExecStart=$prefix/bin/brindlemar" "$unit" || fail "unit ExecStart"
grep -qx "UnsetEnvironment=DISPLAY WAYLAND_DISPLAY" "$unit" || fail "unit environment"
hub_unit=$prefix/lib/systemd/user/brindlemar-hub.service
grep -qx "ExecStart=$prefix/bin/brindlemar hub link" "$hub_unit" || fail "hub unit ExecStart"
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$scratch/runtime"
  for u in "$unit" "$hub_unit"; do
    out=$(XDG_RUNTIME_DIR=$scratch/runtime systemd-analyze verify --user --man=no "$u" 2>&1) ||
      fail "systemd-analyze $u: $out"
    [ -z "$out" ] || fail "systemd-analyze $u: $out"
  done
fi

# --- Debian package -------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  echo "install tree ok; package step skipped (needs root)"
  exit 0
fi
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/brindlemar_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
# libsimdjson is opened at run time, like libcurl: named by hand, not found
# by the library scan.
for lib in libcurl4 libsimdjson libgtk-3-0 libavahi-client3; do
  grep -q "$lib" <<<"$depends" || fail "package does not depend on $lib: $depends"
done
dpkg -i "$deb" >/dev/null
trap 'dpkg -r brindlemar >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
[ -f /usr/lib/systemd/user/brindlemar.service ] || fail "unit not installed by the package"
grep -qx "ExecStart=/usr/bin/brindlemar" /usr/lib/systemd/user/brindlemar.service ||
  fail "packaged unit ExecStart"
/usr/bin/brindlemar --version | grep -qx 'Brindlemar v1.0.0' || fail "installed --version"
[ -f /usr/lib/brindlemar/brindlemar-desktop.so ] || fail "desktop module not installed"
data=$scratch/data
selftest=$(selftest /usr/bin/brindlemar "$data") || fail "installed self-test"
[ "$selftest" = "BRINDLEMAR_HTTP_SELFTEST_OK scrubbed=1 cards=1" ] || fail "self-test: $selftest"
dpkg -r brindlemar >/dev/null
[ ! -e /usr/bin/brindlemar ] || fail "dpkg -r left the binary"
echo "install tree and package ok"
