# Builds the manual page from the README, so that the configuration and log
# tables an operator reads exist once. The README marks each part that goes
# into the page with a comment on the line before its heading:
#
#   <!-- man: CONFIGURATION -->
#   ## Configuration: `conf.yaml`
#
# The part runs to the next heading of the same or a higher level (with no
# heading after the marker: to the next heading). Its subheadings become .SS,
# paragraphs, lists, code blocks and tables become man(7) requests; a table
# row becomes a tagged paragraph: the first cell is the tag, every other cell
# a line "column: text".
#
#   awk -f readme2man.awk -v template=driveferry.8.in -v version=1.0 \
#       -v date="21 Dec 2026" README.md > driveferry.8
#
# The template is copied with @VERSION@ and @DATE@ replaced; the README's parts
# go where it holds a line "@README@". Exits 1 (its output is then not a
# page to keep) when the template cannot be read or lacks that line, when the
# README marks nothing, or when a code block in a marked part is not closed.
# POSIX awk, run under LC_ALL=C: Debian's mawk runs it as well as gawk.

function fail(msg) {
  print "readme2man: " msg > "/dev/stderr"
  failed = 1
  exit 1
}

# Escapes roff's one special character in running text.
function esc(s) {
  gsub(/\\/, "\\\\e", s)
  return s
}

# Plain markdown text (no code span): links keep their text, **x** is bold.
function text(s,   out, t, u) {
  s = esc(s)
  out = ""
  while (match(s, /\[[^\]]*\]\([^)]*\)/)) {
    t = substr(s, RSTART, RLENGTH)
    u = t
    sub(/^\[[^\]]*\]\(/, "", u)
    sub(/\)$/, "", u)
    sub(/\]\(.*$/, "", t)
    sub(/^\[/, "", t)
    out = out substr(s, 1, RSTART - 1) t
    if (u ~ /^https?:/) out = out " <" u ">"
    s = substr(s, RSTART + RLENGTH)
  }
  s = out s
  while (match(s, /\*\*[^*]+\*\*/)) {
    s = substr(s, 1, RSTART - 1) "\\fB" substr(s, RSTART + 2, RLENGTH - 4) "\\fR" \
        substr(s, RSTART + RLENGTH)
  }
  return s
}

# Markdown inline text: code spans in bold, the rest through text(). A code
# span may run on into the next line of its paragraph (code_open); the
# font stays bold across the line break.
function inline(s,   out, i, j) {
  out = ""
  if (code_open) {
    j = index(s, "`")
    if (j == 0) return esc(s)
    out = esc(substr(s, 1, j - 1)) "\\fR"
    s = substr(s, j + 1)
    code_open = 0
  }
  while ((i = index(s, "`")) > 0) {
    out = out text(substr(s, 1, i - 1))
    s = substr(s, i + 1)
    j = index(s, "`")
    if (j == 0) {
      code_open = 1
      return out "\\fB" esc(s)
    }
    out = out "\\fB" esc(substr(s, 1, j - 1)) "\\fR"
    s = substr(s, j + 1)
  }
  return out text(s)
}

# Ends a code span that its paragraph left open.
function close_code() {
  if (code_open) print "\\fR"
  code_open = 0
}

# Characters beyond ASCII as groff's \[uXXXX], so that the page needs no
# input encoding. Byte by byte: the script runs under LC_ALL=C.
function ascii(s,   out, i, n, c, b, cp, k) {
  if (s !~ /[^\001-\177]/) return s
  out = ""
  n = length(s)
  for (i = 1; i <= n; i++) {
    c = substr(s, i, 1)
    b = ord[c]
    if (b < 128) { out = out c; continue }
    if (b >= 240) { k = 3; cp = b - 240 }
    else if (b >= 224) { k = 2; cp = b - 224 }
    else { k = 1; cp = b - 192 }
    while (k-- > 0 && i < n) cp = cp * 64 + ord[substr(s, ++i, 1)] - 128
    out = out sprintf("\\[u%04X]", cp)
  }
  return out
}

# A text line for the page: a leading "." or "'" would be read as a request.
function emit(line) {
  if (line ~ /^[.']/) line = "\\&" line
  print ascii(line)
  emitted = 1
}

function heading_level(line,   n) {
  n = 0
  while (substr(line, n + 1, 1) == "#") n++
  return n
}

function heading_text(line) {
  sub(/^#+[ \t]*/, "", line)
  return line
}

function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

# Splits a table row into cells[1..n] and returns n; "\|" is a literal bar.
function split_row(line, cells,   n, i, parts) {
  gsub(/\\\|/, "\001", line)
  sub(/^[ \t]*\|/, "", line)
  sub(/\|[ \t]*$/, "", line)
  n = split(line, parts, "|")
  for (i = 1; i <= n; i++) {
    cells[i] = trim(parts[i])
    gsub(/\001/, "|", cells[i])
  }
  return n
}

function end_table() {
  in_table = 0
  table_rows = 0
}

function table_row(line,   n, i, cells, first) {
  n = split_row(line, cells)
  table_rows++
  if (table_rows == 1) {
    for (i = 1; i <= n; i++) header[i] = cells[i]
    header_n = n
    return
  }
  if (table_rows == 2 && line ~ /^[ \t]*\|[ \t:|-]+$/) return
  print ".TP"
  emit(inline(cells[1]))
  first = 1
  for (i = 2; i <= n; i++) {
    if (cells[i] == "") continue
    if (!first) print ".br"
    first = 0
    if (i <= header_n && header[i] != "")
      emit("\\fI" inline(header[i]) ":\\fR " inline(cells[i]))
    else
      emit(inline(cells[i]))
  }
}

# One line of a part of the README.
function body(line,   lvl, t) {
  if (in_code) {
    if (line ~ /^[ \t]*```/) {
      print ".fi"
      print ".RE"
      in_code = 0
      need_pp = 1
      return
    }
    emit(esc(line))
    return
  }
  if (line ~ /^[ \t]*<!--.*-->[ \t]*$/) return
  if (in_table && line !~ /^[ \t]*\|/) end_table()
  if (line ~ /^[ \t]*$/) {
    # A new paragraph, but not right under a heading: .SH and .SS begin one.
    close_code()
    if (emitted) need_pp = 1
    in_list = 0
    return
  }
  if (line ~ /^#/) {
    t = heading_text(line)
    gsub(/`/, "", t)
    close_code()
    print ".SS \"" ascii(esc(t)) "\""
    need_pp = 0
    emitted = 0
    in_list = 0
    return
  }
  if (line ~ /^[ \t]*```/) {
    close_code()
    if (emitted) print ".PP"
    print ".RS 4"
    print ".nf"
    emitted = 1
    in_code = 1
    need_pp = 0
    in_list = 0
    return
  }
  if (line ~ /^[ \t]*\|/) {
    if (!in_table) {
      close_code()
      need_pp = 0  # .TP begins a paragraph of its own
      in_table = 1
      table_rows = 0
    }
    table_row(line)
    return
  }
  if (line ~ /^[-*] /) {
    close_code()
    print ".IP \\(bu 2"
    emit(inline(trim(substr(line, 3))))
    in_list = 1
    need_pp = 0
    return
  }
  if (in_list && !need_pp) {
    emit(inline(trim(line)))
    return
  }
  if (need_pp) {
    print ".PP"
    need_pp = 0
  }
  emit(inline(trim(line)))
}

function start_part(name) {
  if (in_code) fail("a code block runs into the next part")
  close_code()
  end_table()
  print ".SH " toupper(name)
  need_pp = 0
  emitted = 0
  in_list = 0
  parts++
}

BEGIN {
  for (i = 1; i < 256; i++) ord[sprintf("%c", i)] = i
  if (template == "") fail("no template given (-v template=...)")
  # The template up to "@README@" now, the rest at the end.
  while ((status = (getline t < template)) > 0) {
    gsub(/@VERSION@/, version, t)
    gsub(/@DATE@/, date, t)
    if (t == "@README@") { found = 1; continue }
    if (found) tail = tail t "\n"
    else print t
  }
  close(template)
  if (status < 0) fail("cannot read the template " template)
  if (!found) fail("the template has no @README@ line")
  part = ""        # the man section being copied, empty outside the marked parts
  part_level = 0   # level of the heading that opened it; 0: ends at any heading
  expect_heading = 0
}

{
  line = $0
  sub(/\r$/, "", line)
  if (in_code) {
    if (part != "") body(line)
    next
  }
  if (line ~ /^<!-- man: [^>]* -->[ \t]*$/) {
    name = line
    sub(/^<!-- man: /, "", name)
    sub(/ -->[ \t]*$/, "", name)
    start_part(name)
    part = name
    expect_heading = 1
    next
  }
  if (part == "") next
  if (expect_heading && line !~ /^[ \t]*$/) {
    expect_heading = 0
    if (line ~ /^#/) {
      # The marker's own heading: the marker names the section already.
      part_level = heading_level(line)
      next
    }
    part_level = 0
  }
  if (line ~ /^#/ && (part_level == 0 || heading_level(line) <= part_level)) {
    close_code()
    end_table()
    part = ""
    next
  }
  body(line)
}

END {
  if (failed) exit 1
  if (in_code) fail("a code block is not closed")
  close_code()
  if (parts == 0) fail("the README marks no part for the manual page")
  printf "%s", tail
}
