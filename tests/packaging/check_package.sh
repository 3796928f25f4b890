#!/usr/bin/env bash
# Checks what an operator gets from a build directory:
#   - `cmake --install` into a scratch prefix;
#   - the .deb that cpack builds: fields, Depends against the libraries the
#     binary really loads, contents, lintian, the manual page;
#   - the maintainer scripts run by a real dpkg into a scratch root
#     (`dpkg --root --force-script-chrootless`, the scripts honour
#     $DPKG_ROOT): first install, upgrade with a changed example, upgrade
#     from a package that shipped conf.yaml as a conffile, remove, purge;
#   - the scripts' systemd calls (daemon-reload, restart on upgrade, stop on
#     removal), run in a private mount namespace that looks like a booted
#     systemd, against recording stand-ins for systemctl and its helpers.
# Nothing is installed on this host.
#
#   tests/packaging/check_package.sh <build-dir>
#
# Exits 0 when every check passes and 1 otherwise, also when a tool it needs
# is missing: a package that cannot be checked is not a checked package.
set -uo pipefail

build="$(cd "${1:?usage: check_package.sh <build-dir>}" && pwd)"
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

missing=()
for tool in cpack dpkg-deb dpkg dpkg-query dpkg-parsechangelog lintian groff readelf ldd \
            unshare systemd-sysusers deb-systemd-helper; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "FAIL: cannot check the package without: ${missing[*]} (scripts/bootstrap installs them)" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  # dpkg --root and the mount namespace need root; fakeroot cannot chown
  # through dpkg's chrootless scripts.
  echo "FAIL: the package checks install into a scratch root and need root" >&2
  exit 1
fi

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
verify_unit() {  # verify_unit <unit> <man dir that holds driveferry(8)>
  local unit="$1" out
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    fail "systemd-analyze not found, $unit not verified"
    return
  fi
  # Documentation=man:driveferry(8) is looked up, which also shows the page
  # is where man finds it.
  if out="$(MANPATH="$2" systemd-analyze verify "$unit" 2>&1)" && [ -z "$out" ]; then
    pass "systemd-analyze verify $(basename "$(dirname "$unit")")/$(basename "$unit")"
  else
    fail "systemd-analyze verify $unit: $out"
  fi
}

# The worker without conf.yaml: the loader finds every library the package
# depends on, the banner, one read error, status 78.
smoke_run() {
  local bin="$1" dir status
  dir="$(mktemp -d "$work/run.XXXXXX")"
  status=0
  (cd "$dir" && timeout 20 "$bin" >stdout.txt 2>stderr.txt </dev/null) || status=$?
  check "$bin loads its libraries" not grep -q 'error while loading shared libraries' \
    "$dir/stderr.txt"
  check "$bin exits 78 without conf.yaml" test "$status" -eq 78
  check "$bin prints its banner" grep -q '^driveferry 1\.' "$dir/stdout.txt"
  check "$bin reports the missing conf.yaml" grep -q 'yamlFile.Get err' "$dir/stderr.txt"
}

# Keys the unit must keep, as key=value.
unit_musts=(
  "Type=notify"
  "NotifyAccess=main"
  "WatchdogSec=120"
  "WorkingDirectory=/etc/driveferry"
  "User=driveferry"
  "Restart=on-failure"
  "RestartSec=10"
  "RestartPreventExitStatus=75 77 78"
  "NoNewPrivileges=yes"
  "ProtectSystem=strict"
  "ProtectHome=read-only"
  "PrivateTmp=yes"
  "ReadOnlyPaths=/"
  "StateDirectory=driveferry"
  "StateDirectoryMode=0700"
)
# "90" or "90s": in seconds.
unit_seconds() { local v; v="$(unit_value "$1" "$2")"; v="${v%s}"; echo "${v:-0}"; }
check_unit() {  # check_unit <unit> <expected ExecStart>
  local unit="$1" kv
  check "unit runs $2" test "$(unit_value "$unit" ExecStart)" = "$2"
  for kv in "${unit_musts[@]}"; do
    check "unit has $kv" test "$(unit_value "$unit" "${kv%%=*}")" = "${kv#*=}"
  done
  # The worker's own stop takes up to stopTimeout (60 s by default) before it
  # cancels what still runs; systemd must not kill it first.
  check "unit's TimeoutStopSec leaves 60 s and a margin" \
    test "$(unit_seconds "$unit" TimeoutStopSec)" -ge 75
  check "unit has no placeholder left" not grep -q '@[A-Z_]*@' "$unit"
}

# --- cmake --install -------------------------------------------------------------
prefix="$work/prefix"
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install"
else
  pass "cmake --install --prefix $prefix"
  for f in bin/driveferry share/driveferry/conf.yaml share/doc/driveferry/README.md \
           share/doc/driveferry/docs/operators/configuration.md \
           share/doc/driveferry/copyright share/doc/driveferry/changelog.gz \
           share/man/man8/driveferry.8.gz \
           lib/systemd/system/driveferry.service lib/sysusers.d/driveferry.conf; do
    check "install has $f" test -f "$prefix/$f"
  done
  check "install: bin/driveferry is executable" test -x "$prefix/bin/driveferry"
  if [ -x "$build/tools/emulator/driveferry-emulator" ]; then
    check "install has bin/driveferry-emulator" test -x "$prefix/bin/driveferry-emulator"
  fi
  check "install leaves /etc alone" test ! -e "$prefix/etc"
  check "install: example conf.yaml is the annotated one" \
    cmp -s "$prefix/share/driveferry/conf.yaml" "$src/packaging/conf.yaml"
  unit="$prefix/lib/systemd/system/driveferry.service"
  if [ -f "$unit" ]; then
    check_unit "$unit" "$prefix/bin/driveferry"
    verify_unit "$unit" "$prefix/share/man"
  fi
fi

# --- cpack -G DEB ---------------------------------------------------------------------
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
version="$(dpkg-deb -f "$deb" Version)"

check "package name" test "$(dpkg-deb -f "$deb" Package)" = driveferry
maintainer="$(sed -n 's/^DRIVEFERRY_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")"
check "Maintainer is the configured DRIVEFERRY_MAINTAINER ($maintainer)" \
  test "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer"

# Contents: paths and modes as the tar listing shows them.
dpkg-deb -c "$deb" >"$work/contents.txt"
entry() { awk -v p="./$1" '$6 == p { print $1, $2 }' "$work/contents.txt"; }
check "driveferry is 0755 root/root" test "$(entry usr/bin/driveferry)" = "-rwxr-xr-x root/root"
for f in usr/lib/systemd/system/driveferry.service usr/lib/sysusers.d/driveferry.conf \
         usr/share/driveferry/conf.yaml usr/share/doc/driveferry/README.md \
         usr/share/doc/driveferry/docs/operators/configuration.md \
         usr/share/doc/driveferry/copyright usr/share/doc/driveferry/changelog.gz \
         usr/share/man/man8/driveferry.8.gz usr/share/lintian/overrides/driveferry; do
  check "package has /$f (0644)" test "$(entry "$f")" = "-rw-r--r-- root/root"
done
awk '{ print $6 }' "$work/contents.txt" >"$work/paths.txt"
check "package holds no emulator" not grep -q emulator "$work/paths.txt"
# The live conf.yaml is the admin's, made by postinst: shipping anything in
# /etc would make it a conffile again (and lintian wants those listed).
check "package files are only under /usr/{bin,lib,share} (not /usr/local, not /etc)" \
  not grep -Ev '^\./($|usr/($|bin/|lib/|share/))' "$work/paths.txt"

dpkg-deb -e "$deb" "$work/control"
check "package has no conffiles" test ! -s "$work/control/conffiles"
for script in postinst prerm postrm; do
  f="$work/control/$script"
  check "$script is an executable script" test -x "$f"
  check "$script parses" sh -n "$f"
  if command -v shellcheck >/dev/null 2>&1; then
    check "$script passes shellcheck" shellcheck -s sh "$f"
  fi
done

root="$work/root"
dpkg -x "$deb" "$root"

# Depends: every library the binary loads, by the package that holds it.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "   Depends: $depends"
tr ',|' '\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' >"$work/depends.txt"
ldd "$root/usr/bin/driveferry" >"$work/ldd.txt" 2>&1
check "ldd resolves every library" not grep -q 'not found' "$work/ldd.txt"
for lib in $(readelf -d "$root/usr/bin/driveferry" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
  # "libx.so.1 => /path (0x...)", or "/path/ld-linux.so.2 (0x...)" for the loader.
  path="$(awk -v l="$lib" '$1 == l && $3 ~ /^\// { print $3; exit }
    substr($1, 1, 1) == "/" && substr($1, length($1) - length(l) + 1) == l { print $1; exit }' \
    "$work/ldd.txt")"
  owner="$(dpkg-query -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)"
  [ -n "$owner" ] || owner="$(dpkg-query -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)"
  check "depends on $owner, which holds $lib" grep -qxF "$owner" "$work/depends.txt"
done
check "depends on ca-certificates" grep -qxF ca-certificates "$work/depends.txt"
for dep in libcurl3-gnutls libcpp-httplib-dev; do
  check "does not depend on $dep" not grep -qxF "$dep" "$work/depends.txt"
done

# Debian's hardening flags, read from the binary itself (lintian reports a
# missing fortify only as information). Sanitizer and Debug builds leave
# _FORTIFY_SOURCE out on purpose.
bin="$root/usr/bin/driveferry"
readelf -hldW --dyn-syms "$bin" >"$work/readelf.txt" 2>/dev/null
check "binary is PIE" grep -q 'Type: *DYN' "$work/readelf.txt"
check "binary has RELRO" grep -q GNU_RELRO "$work/readelf.txt"
check "binary binds immediately (BIND_NOW)" grep -Eq '\(FLAGS\).*BIND_NOW' "$work/readelf.txt"
check "binary uses the stack protector" grep -q '__stack_chk_fail' "$work/readelf.txt"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
fortified=yes
if [ -n "$(cache_value DRIVEFERRY_SANITIZE)" ] || [ "$(cache_value DRIVEFERRY_FUZZ)" = ON ] ||
   [ "$(cache_value CMAKE_BUILD_TYPE)" = Debug ]; then
  fortified=no
fi
if [ "$fortified" = yes ]; then
  check "binary calls fortified functions (_FORTIFY_SOURCE)" \
    grep -Eq '__[a-z0-9_]+_chk@' "$work/readelf.txt"
fi

# Copyright and changelog as Debian has them.
check "copyright is machine-readable" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/driveferry/copyright"
gzip -dc "$root/usr/share/doc/driveferry/changelog.gz" >"$work/changelog"
check "changelog.gz is the source changelog" cmp -s "$work/changelog" "$src/packaging/changelog"
check "the latest changelog entry is the package's version ($version)" \
  test "$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>/dev/null)" = "$version"

# --- lintian ----------------------------------------------------------------------------
# Errors and warnings fail; so does an override that no longer matches.
lintian --display-info --pedantic --show-overrides "$deb" >"$work/lintian.txt" 2>&1
grep -v 'running with root privileges' "$work/lintian.txt" | sed 's/^/   lintian: /'
check "lintian: no error, no warning" not grep -Eq '^[EW]: ' "$work/lintian.txt"
# Its hardening tags are only information, but the package promises them.
# A build left without _FORTIFY_SOURCE (above) is told so by lintian, rightly.
grep -E '^[EWI]: driveferry: hardening-' "$work/lintian.txt" >"$work/hardening-tags.txt" || true
[ "$fortified" = yes ] || sed -i '/hardening-no-fortify-functions/d' "$work/hardening-tags.txt"
check "lintian: no hardening tag" test ! -s "$work/hardening-tags.txt"
check "lintian: every override still matches" \
  not grep -Eq 'unused-override|mismatched-override' "$work/lintian.txt"

# --- manual page --------------------------------------------------------------------
man_page="$work/driveferry.8"
gzip -dc "$root/usr/share/man/man8/driveferry.8.gz" >"$man_page"
check "manual page formats without a groff warning" \
  test -z "$(groff -man -ww -z "$man_page" 2>&1)"
# The page in the package is the one the README gives now, not a stale copy.
date="$(sed -n '1,/^\.TH/s/^\.TH [^"]*"\([^"]*\)".*/\1/p' "$man_page")"
# The pages it is made of, one after another, as the build joins them.
while IFS= read -r page; do
  [ -n "$page" ] && { cat "$src/$page"; echo; }
done <"$src/docs/man-sources" >"$work/man-source.md"
LC_ALL=C awk -f "$src/packaging/readme2man.awk" -v template="$src/packaging/driveferry.8.in" \
  -v version="$version" -v date="$date" "$work/man-source.md" >"$work/fresh.8"
check "manual page is built from the current README and docs" cmp -s "$man_page" "$work/fresh.8"
# Rendered as an operator reads it, joined into one line so that wrapping
# does not matter.
groff -man -Tascii -P-c -P-b -P-u -rLL=200n "$man_page" 2>/dev/null |
  tr -s ' \n' '  ' >"$work/man.txt"
for section in NAME SYNOPSIS DESCRIPTION CONFIGURATION "EXIT STATUS" DIAGNOSTICS TROUBLESHOOTING FILES; do
  check "manual page has $section" grep -q "$section" "$work/man.txt"
done
# Every row of the README's configuration and log tables, by its first cell.
readme_rows() {  # readme_rows <heading text>: first cells of the tables under it
  awk -v want="$1" '
    /^#+ / {
      lvl = index($0, " ") - 1
      if (in_part && lvl <= part_lvl) in_part = 0
      if (!in_part && index($0, want) == lvl + 2) { in_part = 1; part_lvl = lvl }
      next
    }
    !/^\|/ { row = 0; next }
    in_part {
      row++
      if (row <= 2) next  # the header and the line under it
      split($0, c, "|")
      cell = c[2]
      gsub(/`/, "", cell); gsub(/^ +| +$/, "", cell); gsub(/ +/, " ", cell)
      print cell
    }' "$work/man-source.md"
}
for part in "Configuration" "Log lines"; do
  rows=0
  while IFS= read -r cell; do
    rows=$((rows + 1))
    grep -qF -- "$cell" "$work/man.txt" || fail "manual page lacks the README's row '$cell' ($part)"
  done < <(readme_rows "$part")
  check "README's $part tables: $rows rows, all in the manual page" test "$rows" -gt 5
done

# --- dpkg into a scratch root -------------------------------------------------------
# A root with an empty dpkg database; dependencies are not installed there.
new_root() {
  local r="$1"
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers" "$r/etc"
  touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
}
# dpkg as apt runs it under -y: no terminal to answer a conffile question.
scratch_dpkg() {  # scratch_dpkg <root> <dpkg args...>
  local r="$1"
  shift
  dpkg --root="$r" --force-script-chrootless --force-depends --force-not-root \
    --log="$work/dpkg.log" "$@" </dev/null >>"$work/dpkg.out" 2>&1
}
mode_owner() { stat -c '%a %u:%g' "$1" 2>/dev/null; }
gid_in() { awk -F: '$1 == "driveferry" { print $3 }' "$1/etc/group"; }

# A copy of the package with another version, a changed example and,
# optionally, conf.yaml shipped as a conffile (as earlier packages did).
repack() {  # repack <version> <out.deb> [conffile]
  local dir="$work/repack-$1"
  rm -rf "$dir"
  dpkg-deb -R "$deb" "$dir"
  sed -i "s/^Version: .*/Version: $1/" "$dir/DEBIAN/control"
  printf '\n# added in %s\n' "$1" >>"$dir/usr/share/driveferry/conf.yaml"
  if [ "${3:-}" = conffile ]; then
    mkdir -p "$dir/etc/driveferry"
    cp "$dir/usr/share/driveferry/conf.yaml" "$dir/etc/driveferry/conf.yaml"
    chmod 0640 "$dir/etc/driveferry/conf.yaml"
    echo /etc/driveferry/conf.yaml >"$dir/DEBIAN/conffiles"
  fi
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -print0 | sed -z 's#^\./##' |
     xargs -0 md5sum >DEBIAN/md5sums)
  dpkg-deb --root-owner-group -b "$dir" "$2" >/dev/null
}

wants="etc/systemd/system/multi-user.target.wants/driveferry.service"

# First install, an edit, an upgrade to a version with a changed example,
# removal and purge.
r="$work/scratch"
new_root "$r"
conf="$r/etc/driveferry/conf.yaml"
check "dpkg -i into a scratch root" scratch_dpkg "$r" -i "$deb"
check "postinst made the user driveferry" grep -q '^driveferry:' "$r/etc/passwd"
check "postinst installed conf.yaml from the example" \
  cmp -s "$conf" "$r/usr/share/driveferry/conf.yaml"
check "conf.yaml is 0640 root:driveferry" test "$(mode_owner "$conf")" = "640 0:$(gid_in "$r")"
check "dpkg lists no conffile" \
  test -z "$(dpkg-query --root="$r" -W -f='${Conffiles}' driveferry 2>/dev/null)"
check "installing does not enable the service" test ! -e "$r/$wants"

echo 'token: "the admin token"' >"$conf"
chmod 0600 "$conf"
# What `systemctl enable` makes; deb-systemd-helper keeps it from now on.
mkdir -p "$(dirname "$r/$wants")"
ln -s /usr/lib/systemd/system/driveferry.service "$r/$wants"
repack "$version+1" "$work/newer.deb"
check "upgrade with a changed example: no question, status 0" scratch_dpkg "$r" -i "$work/newer.deb"
check "upgrade keeps the admin's conf.yaml" grep -q 'the admin token' "$conf"
check "upgrade keeps the admin's mode" test "$(mode_owner "$conf" | cut -d' ' -f1)" = 600
check "upgrade brings the new example" grep -q "added in $version+1" "$r/usr/share/driveferry/conf.yaml"
check "upgrade keeps the service enabled" test -L "$r/$wants"

check "dpkg -r" scratch_dpkg "$r" -r driveferry
check "remove keeps conf.yaml" grep -q 'the admin token' "$conf"
check "remove masks the unit" test "$(readlink "$r/etc/systemd/system/driveferry.service")" = /dev/null
check "dpkg -P" scratch_dpkg "$r" -P driveferry
check "purge removes conf.yaml and /etc/driveferry" test ! -e "$r/etc/driveferry"
check "purge removes the enable link" test ! -e "$r/$wants" -a ! -L "$r/$wants"
check "purge removes the mask" test ! -L "$r/etc/systemd/system/driveferry.service"
check "purge keeps the user" grep -q '^driveferry:' "$r/etc/passwd"

# An admin's conf.yaml in place before the first install stays untouched.
r="$work/scratch-preset"
new_root "$r"
mkdir -p "$r/etc/driveferry"
echo 'token: "preset"' >"$r/etc/driveferry/conf.yaml"
chmod 0600 "$r/etc/driveferry/conf.yaml"
check "install over an existing conf.yaml" scratch_dpkg "$r" -i "$deb"
check "existing conf.yaml kept as it was" \
  test "$(cat "$r/etc/driveferry/conf.yaml") $(mode_owner "$r/etc/driveferry/conf.yaml")" = \
  'token: "preset" 600 0:0'

# From a package that shipped conf.yaml as a conffile: the edited file stays
# and is no longer dpkg's to ask about.
r="$work/scratch-legacy"
new_root "$r"
repack "0.9" "$work/legacy.deb" conffile
conf="$r/etc/driveferry/conf.yaml"
if scratch_dpkg "$r" -i "$work/legacy.deb"; then
  echo 'token: "legacy admin token"' >"$conf"
  check "upgrade from a conffile package: no question, status 0" scratch_dpkg "$r" -i "$deb"
  check "upgrade from a conffile package keeps the admin's conf.yaml" \
    grep -q 'legacy admin token' "$conf"
  check "the old conffile is obsolete for dpkg" \
    grep -q 'obsolete' <(dpkg-query --root="$r" -W -f='${Conffiles}' driveferry 2>/dev/null)
  check "a second upgrade does not ask either" scratch_dpkg "$r" -i "$work/newer.deb"
  check "dpkg -P after the conffile era" scratch_dpkg "$r" -P driveferry
  check "purge removes the once-conffile conf.yaml" test ! -e "$conf"
else
  fail "installing the conffile-era package"
fi

# --- systemd calls ----------------------------------------------------------------------
# A booted systemd is a directory /run/systemd/system. In a private mount
# namespace that directory exists, /etc is a scratch copy, and systemctl,
# deb-systemd-invoke, deb-systemd-helper and systemd-sysusers are stand-ins
# that record their arguments. conf.yaml is there already, so postinst
# writes nothing; the host sees none of it.
stubs="$work/stubs"
calls="$work/calls.txt"
mkdir -p "$stubs"
for tool in systemctl deb-systemd-invoke deb-systemd-helper systemd-sysusers; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$calls" >"$stubs/$tool"
  chmod +x "$stubs/$tool"
done
cp -a /etc "$work/etc"
mkdir -p "$work/etc/driveferry"
echo 'token: "kept"' >"$work/etc/driveferry/conf.yaml"
run_booted() {  # run_booted <script> <args...>: prints the calls that act on systemd
  : >"$calls"
  # shellcheck disable=SC2016 # the inner shell expands these
  unshare --mount --propagation private env -u DPKG_ROOT PATH="$stubs:$PATH" sh -c '
    set -e
    mount -t tmpfs tmpfs /run/systemd
    mkdir /run/systemd/system
    mount --bind "$0" /etc
    exec sh "$@"' "$work/etc" "$work/control/$1" "${@:2}" >/dev/null 2>&1 ||
    echo "exit status $?" >>"$calls"
  grep -E '^(systemctl|deb-systemd-invoke|exit)' "$calls" | tr '\n' ';'
}
check "postinst on first install: daemon-reload, no start" test \
  "$(run_booted postinst configure)" = "systemctl --system daemon-reload;"
check "postinst on upgrade: daemon-reload, then try-restart" test \
  "$(run_booted postinst configure "$version")" = \
  "systemctl --system daemon-reload;deb-systemd-invoke try-restart driveferry.service;"
check "prerm remove stops the service" test \
  "$(run_booted prerm remove)" = "deb-systemd-invoke stop driveferry.service;"
check "prerm upgrade leaves it running" test -z "$(run_booted prerm upgrade "$version")"
check "postrm remove reloads systemd" test \
  "$(run_booted postrm remove)" = "systemctl --system daemon-reload;"
check "the booted runs left the admin's conf.yaml alone" \
  test "$(cat "$work/etc/driveferry/conf.yaml")" = 'token: "kept"'

# --- the unit and the binary, unpacked ------------------------------------------------
check "sysusers declares the service user" \
  grep -Eq '^u[[:space:]]+driveferry[[:space:]]' "$root/usr/lib/sysusers.d/driveferry.conf"
unit="$root/usr/lib/systemd/system/driveferry.service"
check_unit "$unit" /usr/bin/driveferry
# The unit names /usr/bin/driveferry, absent on a build host: verify a copy
# that runs the unpacked binary instead.
mkdir -p "$work/verify"
sed "s#^ExecStart=.*#ExecStart=$root/usr/bin/driveferry#" "$unit" >"$work/verify/driveferry.service"
verify_unit "$work/verify/driveferry.service" "$root/usr/share/man"
smoke_run "$root/usr/bin/driveferry"

if [ "$failures" -ne 0 ]; then
  echo "--- dpkg output ---"
  cat "$work/dpkg.out" 2>/dev/null
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all package checks passed"
