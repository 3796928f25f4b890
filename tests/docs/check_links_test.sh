#!/usr/bin/env bash
# scripts/check_links on pages made for it: each kind of broken link is
# found, and what is no link (code, fenced blocks, web addresses) is left
# alone.
set -uo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/driveferry-links.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/docs"
cat >"$work/a.md" <<'MD'
# Top

## Sub part: `x --y`

[ok same](#sub-part-x---y) [ok other](docs/b.md#b-heading) [ok file](docs/b.md)
[bad anchor](#nope) [bad file](docs/missing.md) [bad other anchor](docs/b.md#nope)
`[in code](#in-code)` [web](https://example.org/#frag)

```
[fenced](#fenced)
```
MD
printf '# B heading\n\n[back](../a.md#top)\n' >"$work/docs/b.md"
out="$("$src/scripts/check_links" "$work/a.md" "$work/docs/b.md" 2>&1)"
status=$?
failures=0
expect() {  # expect <text> <yes|no>
  if grep -qF -- "$1" <<<"$out"; then found=yes; else found=no; fi
  if [ "$found" != "$2" ]; then echo "FAIL: '$1' reported: $found, wanted $2"; failures=$((failures + 1)); fi
}
expect "a.md:6: #nope (no heading makes #nope)" yes
expect "a.md:6: docs/missing.md (no such file)" yes
expect "a.md:6: docs/b.md#nope (no heading makes #nope)" yes
expect "3 of 7 links broken" yes
expect "sub-part" no
expect "in-code" no
expect "fenced" no
expect "example.org" no
expect "../a.md" no
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, wanted 1"; failures=$((failures + 1)); }
if [ "$failures" -ne 0 ]; then
  echo "$out"
  exit 1
fi
echo "check_links finds what is broken and only that"
