#!/usr/bin/env bash
# Checks what an operator gets: `cmake --install` into a scratch prefix, and
# the .deb that cpack builds from the same build directory, unpacked with
# dpkg -x into a scratch root. Nothing is installed on this host.
#
#   tests/packaging/check_package.sh <build-dir>
#
# Exits 0 when every check passes, 1 otherwise, 77 (skipped) without the
# Debian tools. `systemd-analyze verify` runs only where it is installed.
set -uo pipefail

build="$(cd "${1:?usage: check_package.sh <build-dir>}" && pwd)"
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

for tool in cpack dpkg-deb; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool not found" >&2
    exit 77
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/driveferry-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
check() {  # check <description> <command...>
  local what="$1"
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
not() { ! "$@"; }
# The value of a key in a unit file, the last assignment winning.
unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

# systemd-analyze prints its findings (unknown keys, a missing binary) and
# does not fail for all of them: any output counts as a failure.
verify_unit() {
  local unit="$1" out
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "skip: systemd-analyze not found, $unit not verified"
    return 0
  fi
  if out="$(systemd-analyze verify "$unit" 2>&1)" && [ -z "$out" ]; then
    pass "systemd-analyze verify $(basename "$(dirname "$unit")")/$(basename "$unit")"
  else
    fail "systemd-analyze verify $unit: $out"
  fi
}

# The worker without conf.yaml: the banner, one read error, status 78. Shows
# that the binary starts with the libraries its package depends on.
smoke_run() {
  local bin="$1" dir status
  dir="$(mktemp -d "$work/run.XXXXXX")"
  (cd "$dir" && "$bin" >stdout.txt 2>stderr.txt)
  status=$?
  check "$bin exits 78 without conf.yaml" test "$status" -eq 78
  check "$bin prints its banner" grep -q '^driveferry 1.0$' "$dir/stdout.txt"
  check "$bin reports the missing conf.yaml" grep -q 'yamlFile.Get err' "$dir/stderr.txt"
}

# Keys the hardened unit must keep, as key=value.
unit_musts=(
  "WorkingDirectory=/etc/driveferry"
  "User=driveferry"
  "Restart=always"
  "NoNewPrivileges=yes"
  "ProtectSystem=strict"
  "ProtectHome=read-only"
  "PrivateTmp=yes"
  "ReadOnlyPaths=/"
)
check_unit() {  # check_unit <unit> <expected ExecStart>
  local unit="$1" kv
  check "unit runs $2" test "$(unit_value "$unit" ExecStart)" = "$2"
  for kv in "${unit_musts[@]}"; do
    check "unit keeps $kv" test "$(unit_value "$unit" "${kv%%=*}")" = "${kv#*=}"
  done
  check "unit has no placeholder left" not grep -q '@[A-Z_]*@' "$unit"
}

# --- cmake --install -----------------------------------------------------------
prefix="$work/prefix"
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install"
else
  pass "cmake --install --prefix $prefix"
  for f in bin/driveferry share/doc/driveferry/conf.yaml share/doc/driveferry/README.md \
           lib/systemd/system/driveferry.service lib/sysusers.d/driveferry.conf; do
    check "install has $f" test -f "$prefix/$f"
  done
  check "install: bin/driveferry is executable" test -x "$prefix/bin/driveferry"
  if [ -x "$build/tools/emulator/driveferry-emulator" ]; then
    check "install has bin/driveferry-emulator" test -x "$prefix/bin/driveferry-emulator"
  fi
  check "install leaves /etc alone" test ! -e "$prefix/etc"
  check "install: example conf.yaml is the annotated one" \
    cmp -s "$prefix/share/doc/driveferry/conf.yaml" "$src/packaging/conf.yaml"
  unit="$prefix/lib/systemd/system/driveferry.service"
  if [ -f "$unit" ]; then
    check_unit "$unit" "$prefix/bin/driveferry"
    verify_unit "$unit"
  fi
fi

# --- cpack -G DEB ------------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB"
  exit 1
fi
debs=("$work"/pkg/driveferry_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "cpack made one driveferry_*.deb: ${debs[*]}"
  exit 1
fi
deb="${debs[0]}"
pass "cpack built $(basename "$deb")"

check "package name" test "$(dpkg-deb -f "$deb" Package)" = driveferry
depends="$(dpkg-deb -f "$deb" Depends)"
echo "   Depends: $depends"
# The package names alone, one a line, alternatives included.
tr ',|' '\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' >"$work/depends.txt"
for dep in libc6 libstdc++6 libcurl4 libyaml-cpp0.7 ca-certificates; do
  check "depends on $dep" grep -qxF "$dep" "$work/depends.txt"
done
# The OpenSSL flavour of libcurl; nothing the emulator alone needs.
for dep in libcurl3-gnutls libcpp-httplib-dev libssl3; do
  check "does not depend on $dep" not grep -qxF "$dep" "$work/depends.txt"
done

# Contents: paths and modes as the tar listing shows them.
dpkg-deb -c "$deb" >"$work/contents.txt"
entry() { awk -v p="./$1" '$6 == p { print $1, $2 }' "$work/contents.txt"; }
check "conf.yaml is 0640 root/root" test "$(entry etc/driveferry/conf.yaml)" = "-rw-r----- root/root"
check "driveferry is 0755 root/root" test "$(entry usr/bin/driveferry)" = "-rwxr-xr-x root/root"
for f in usr/lib/systemd/system/driveferry.service usr/lib/sysusers.d/driveferry.conf \
         usr/share/doc/driveferry/conf.yaml usr/share/doc/driveferry/README.md; do
  check "package has /$f (0644)" test "$(entry "$f")" = "-rw-r--r-- root/root"
done
awk '{ print $6 }' "$work/contents.txt" >"$work/paths.txt"
check "package holds no emulator" not grep -q emulator "$work/paths.txt"
check "package files are only under /usr (not /usr/local) and /etc/driveferry" \
  not grep -Ev '^\./($|etc/$|etc/driveferry/|usr/($|bin/|lib/|share/))' "$work/paths.txt"

# Control files: conffiles lists the live configuration, and only what ships.
dpkg-deb -e "$deb" "$work/control"
check "conffiles lists /etc/driveferry/conf.yaml" \
  test "$(cat "$work/control/conffiles" 2>/dev/null)" = "/etc/driveferry/conf.yaml"
while read -r conffile; do
  [ -n "$conffile" ] || continue
  check "conffile $conffile is in the package" test -n "$(entry "${conffile#/}")"
done <"$work/control/conffiles"
for script in postinst prerm postrm; do
  f="$work/control/$script"
  check "$script is an executable script" test -x "$f"
  check "$script parses" sh -n "$f"
  if command -v shellcheck >/dev/null 2>&1; then
    check "$script passes shellcheck" shellcheck -s sh "$f"
  fi
done

# Unpacked into a scratch root.
root="$work/root"
dpkg -x "$deb" "$root"
for f in etc/driveferry/conf.yaml usr/share/doc/driveferry/conf.yaml; do
  check "/$f is the annotated example" cmp -s "$root/$f" "$src/packaging/conf.yaml"
done
check "sysusers declares the service user" \
  grep -Eq '^u[[:space:]]+driveferry[[:space:]]' "$root/usr/lib/sysusers.d/driveferry.conf"
unit="$root/usr/lib/systemd/system/driveferry.service"
check_unit "$unit" /usr/bin/driveferry
# The unit names /usr/bin/driveferry, absent on a build host: verify a copy
# that runs the unpacked binary instead.
mkdir -p "$work/verify"
sed "s#^ExecStart=.*#ExecStart=$root/usr/bin/driveferry#" "$unit" >"$work/verify/driveferry.service"
verify_unit "$work/verify/driveferry.service"
smoke_run "$root/usr/bin/driveferry"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all package checks passed"
