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

# --- install tree ---------------------------------------------------------
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/brindlemar share/applications/com.tarnwick.brindlemar.desktop \
         share/icons/hicolor/scalable/apps/brindlemar.svg share/man/man1/brindlemar.1 \
         lib/systemd/user/brindlemar.service lib/brindlemar/brindlemar-desktop.so; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/brindlemar" ] || fail "binary not executable"
"$prefix/bin/brindlemar" --version | grep -qx 'Brindlemar v1.0.0' || fail "--version"

out=$(desktop-file-validate "$prefix/share/applications/com.tarnwick.brindlemar.desktop" 2>&1)
[ -z "$out" ] || fail "desktop entry: $out"

page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/brindlemar.1" 2>&1)
for section in NAME SYNOPSIS OPTIONS ENVIRONMENT FILES "HTTP API" "EXIT STATUS" EXAMPLES; do
  grep -q "^$section" <<<"$page" || fail "man page lacks $section"
done

unit=$prefix/lib/systemd/user/brindlemar.service
grep -qx "ExecStart=$prefix/bin/brindlemar" "$unit" || fail "unit ExecStart"
grep -qx "UnsetEnvironment=DISPLAY WAYLAND_DISPLAY" "$unit" || fail "unit environment"
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$scratch/runtime"
  out=$(XDG_RUNTIME_DIR=$scratch/runtime systemd-analyze verify --user --man=no "$unit" 2>&1) ||
    fail "systemd-analyze: $out"
  [ -z "$out" ] || fail "systemd-analyze: $out"
fi

# --- Debian package -------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  echo "install tree ok; package step skipped (needs root)"
  exit 0
fi
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/brindlemar_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl4 libgtk-3-0 libavahi-client3; do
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
selftest=$(BRINDLEMAR_DATA_DIR=$data /usr/bin/brindlemar --test-http-loopback) ||
  fail "installed self-test"
[ "$selftest" = "BRINDLEMAR_HTTP_SELFTEST_OK scrubbed=1 cards=1" ] || fail "self-test: $selftest"
dpkg -r brindlemar >/dev/null
[ ! -e /usr/bin/brindlemar ] || fail "dpkg -r left the binary"
echo "install tree and package ok"
