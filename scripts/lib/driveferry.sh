# Shell helpers for scripts that run the worker against the emulator: build
# them from a preset, start them, wait for the reports, stop them. Source it
# from bash (set -euo pipefail is fine):
#
#   . "$root/scripts/lib/driveferry.sh"
#   df_build bench driveferry driveferry-emulator    # sets DF_WORKER_BIN, DF_EMULATOR_BIN
#   df_emulator_start "$work" --site "$site" ...     # sets DF_EMULATOR_PID, DF_BASE
#   df_worker_conf "$work/worker" "$token" 2 1
#   df_worker_start "$work/worker"                   # sets DF_WORKER_PID
#   df_wait_reports 4 120 || ...
#   df_stop "$DF_WORKER_PID" "$DF_EMULATOR_PID"
#
# Processes are stopped by the ids these helpers started, never by name.

DF_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DF_EMULATOR_PID=""
DF_WORKER_PID=""
DF_BASE=""

df_log() { echo "${DF_NAME:-driveferry}: $*" >&2; }

# The build directory of a configure preset (CMakePresets.json names them).
df_preset_dir() {
  cmake -DPRESET="$1" -P "$DF_ROOT/scripts/lib/preset_dir.cmake"
}

# df_build PRESET TARGET...: configures and builds quietly, with DF_JOBS
# jobs (default: the cores, at most six); sets DF_BUILD, DF_WORKER_BIN and
# DF_EMULATOR_BIN.
df_build() {
  local preset=$1
  shift
  local jobs=${DF_JOBS:-$(nproc)}
  [ -z "${DF_JOBS:-}" ] && [ "$jobs" -gt 6 ] && jobs=6
  DF_BUILD="$(df_preset_dir "$preset")"
  df_log "building (preset $preset) in ${DF_BUILD#"$DF_ROOT"/}"
  (cd "$DF_ROOT" && cmake --preset "$preset" >/dev/null &&
     cmake --build --preset "$preset" -j"$jobs" --target "$@" >/dev/null)
  DF_WORKER_BIN="$DF_BUILD/driveferry"
  DF_EMULATOR_BIN="$DF_BUILD/tools/emulator/driveferry-emulator"
}

# df_emulator_start DIR OPTION...: starts the emulator with its output in
# DIR/emulator.out and DIR/emulator.log, and waits (DF_START_TIMEOUT, 60 s)
# for the address it listens on. Sets DF_EMULATOR_PID and DF_BASE
# (http://HOST:PORT). Fails, printing its log, when it does not come up.
df_emulator_start() {
  local dir=$1
  shift
  "${DF_EMULATOR_BIN:?df_build first}" "$@" >"$dir/emulator.out" 2>"$dir/emulator.log" &
  DF_EMULATOR_PID=$!
  DF_BASE=""
  local deadline=$((SECONDS + ${DF_START_TIMEOUT:-60})) address
  while :; do
    address="$(sed -n 's/^listening //p' "$dir/emulator.out")"
    if [ -n "$address" ]; then
      DF_BASE="http://$address"
      return 0
    fi
    if ! kill -0 "$DF_EMULATOR_PID" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      df_log "the emulator did not start:"
      cat "$dir/emulator.log" >&2
      return 1
    fi
    sleep 0.1
  done
}

# df_worker_conf DIR TOKEN TASKNUM DURATION [YAML LINE...]: writes
# DIR/conf.yaml for the emulator at DF_BASE, readable by its owner only (it
# holds the task server token).
df_worker_conf() {
  local dir=$1 token=$2 threads=$3 duration=$4
  shift 4
  mkdir -p "$dir"
  {
    printf 'token: "%s"\napi: "%s/api"\ngraph: "%s/v1.0"\n' "$token" "${DF_BASE:?}" "$DF_BASE"
    printf 'taskNum: %s\nDuration: %s\n' "$threads" "$duration"
    local line
    for line in "$@"; do printf '%s\n' "$line"; done
  } >"$dir/conf.yaml"
  chmod 600 "$dir/conf.yaml"
}

# df_worker_start DIR: starts the worker in DIR (it reads DIR/conf.yaml),
# its output in DIR/worker.out and DIR/worker.log. Sets DF_WORKER_PID.
df_worker_start() {
  local dir=$1
  # exec keeps the pid the worker's own.
  (cd "$dir" && exec "${DF_WORKER_BIN:?df_build first}") >"$dir/worker.out" 2>"$dir/worker.log" &
  DF_WORKER_PID=$!
}

# The emulator's status table (one line per task: id, kind, target, reports).
df_status_tsv() {
  curl -fsS "${DF_BASE:?}/_emulator/status?format=tsv" 2>/dev/null || true
}

# How many tasks have at least one report.
df_reported() {
  df_status_tsv | awk -F'\t' '!/^#/ && NF > 1 && $4 != "-"' | wc -l
}

# df_wait_reports COUNT SECONDS: waits until COUNT tasks have a report.
# Returns 1 when the time ran out, 2 when the worker ended first.
df_wait_reports() {
  local want=$1 deadline=$((SECONDS + $2))
  while [ "$(df_reported)" -lt "$want" ]; do
    if [ -n "$DF_WORKER_PID" ] && ! kill -0 "$DF_WORKER_PID" 2>/dev/null; then
      df_log "the worker ended early"
      return 2
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      df_log "not every task was reported within $2 s"
      return 1
    fi
    sleep 0.5
  done
}

# df_stop PID...: SIGTERM to each, then waits for each. Empty ids are skipped.
df_stop() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  done
}

# df_stop_all: stops the worker, then the emulator, and forgets both.
df_stop_all() {
  df_stop "$DF_WORKER_PID"
  df_stop "$DF_EMULATOR_PID"
  DF_WORKER_PID=""
  DF_EMULATOR_PID=""
}

# The JSON string literal of $1 (for names without control characters).
df_json_string() {
  local s="${1//\\/\\\\}"
  printf '"%s"' "${s//\"/\\\"}"
}
