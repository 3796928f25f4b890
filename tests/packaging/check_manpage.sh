#!/usr/bin/env bash
# The README-to-manual-page converter on a small README that holds what
# roff gets wrong when copied as it is: lines starting with "." or "'",
# backslashes, a "\|" inside a table cell, an empty cell, code blocks, links,
# a code span broken across lines, characters beyond ASCII, and parts that
# are not marked. Then the project's own README: the page must
# format without a groff warning.
#
#   tests/packaging/check_manpage.sh
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/../.." && pwd)"
awk_bin="$(command -v mawk || command -v gawk || command -v awk)"
for tool in "$awk_bin" groff; do
  if [ -z "$tool" ] || ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAIL: awk and groff are needed" >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/driveferry-manpage.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() { local what="$1"; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
not() { ! "$@"; }

convert() {  # convert <readme> <out>
  LC_ALL=C "$awk_bin" -f "$src/packaging/readme2man.awk" -v template="$src/packaging/driveferry.8.in" \
    -v version=9.9 -v date="1 Jan 2030" "$1" >"$2" 2>"$2.err"
}
render() {  # render <page>: as an operator reads it, on one line
  groff -man -Tascii -P-c -P-b -P-u -rLL=200n "$1" 2>/dev/null | tr -s ' \n' '  '
}

page="$work/fixture.8"
check "fixture converts" convert "$here/fixtures/readme.md" "$page"
check "fixture page formats without a groff warning" test -z "$(groff -man -ww -z "$page" 2>&1)"
check "no empty paragraph under a heading or before a table" \
  not grep -Pzq '\.(SH|SS)[^\n]*\n\.PP\n|\.PP\n\.TP\n' "$page"
text="$(render "$page")"

# Each: what the rendered page must show.
shows=(
  "DESCRIPTION"
  "Intro text with code and a link and docs <https://example.org/d>."
  ".dotted line that roff would take for a request"
  "'quoted line too"
  'A backslash C:\temp\new stays.'
  "CONFIGURATION"
  "alpha type: integer meaning: first | with a bar"
  ".beta type: text meaning: starts with a dot"
  'gamma\x meaning: empty middle cell'
  "a list item continued here"
  ".leading: dot"
  "path: 'C:\\dir'"
  "Sub part Sub text."
  "A code span that runs on into the next line ends there, then plain."
  "Beyond ASCII: 3 x 4 and more."
  "DIAGNOSTICS"
  "driveferry 9.9"
)
for want in "${shows[@]}"; do
  case "$text" in
    *"$want"*) pass "page shows: $want" ;;
    *) fail "page lacks: $want" ;;
  esac
done
check "template version in the header" grep -q '^\.TH DRIVEFERRY 8 "1 Jan 2030" "driveferry 9.9"' "$page"
check "unmarked parts stay out" not grep -q 'LEFT-OUT' "$page"
check "the marker's own heading is not repeated" not grep -q 'Configuration: ' "$page"
check "a code span across a line break stays bold to its end" \
  grep -qF 'A \fBcode span that runs on' "$page"
check "characters beyond ASCII become groff escapes" grep -qF '3 \[u00D7] 4' "$page"
check "the page is plain ASCII" not grep -qP '[^\x00-\x7F]' "$page"
# Three blanks inside a log line are part of the text that filters match.
check "blanks inside a code span are kept" grep -qF '\fB[ERROR] Failed   #<reason> \fR' "$page"

# Faults in the README fail the build instead of giving a broken page.
printf '# t\n\nno marker here\n' >"$work/unmarked.md"
check "a README without markers fails" not convert "$work/unmarked.md" "$work/unmarked.8"
printf '<!-- man: X -->\n## X\n\n```\nnever closed\n' >"$work/open.md"
check "an unclosed code block fails" not convert "$work/open.md" "$work/open.8"

while IFS= read -r page; do
  [ -n "$page" ] && { cat "$src/$page"; echo; }
done <"$src/docs/man-sources" >"$work/man-source.md"
check "the project's README and docs convert" convert "$work/man-source.md" "$work/readme.8"
check "the project's page formats without a groff warning" \
  test -z "$(groff -man -ww -z "$work/readme.8" 2>&1)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all manual page checks passed"
