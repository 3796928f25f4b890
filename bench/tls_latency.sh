# The TLS and latency rows of bench/run, sourced by it (it uses its helpers:
# em_start, wk_start, worker_once, curl_whole, curl_session, record, ...).
#
# TLS: a throw-away CA made with openssl for the run, and nginx as the TLS
# front of the emulator (one server with a plain and a TLS port, proxying to
# it over kept-alive connections), or the nginx sink itself with a TLS port.
# The worker trusts the CA through CURL_CA_BUNDLE (a rehashed directory
# holding the CA alone), curl through --cacert; verification stays on.
#
# Latency: a link that TCP sees as a route (bench/netns_link.sh: the TLS
# front in a network namespace of its own, behind a tap pair that wirefilter
# delays by half the round trip each way, and a direct veth path beside it);
# Graph behind it, or the task server behind it, the other peer direct.
# BENCH_LINK=relay puts bench/delay_relay.py (a TCP relay that delays every
# byte, reads without limit and has no slow start) in its place, as the
# rows before had it.
#
# HTTP/2: the front's TLS port offers it (ALPN) when front_h2 is set; the
# small-task TLS rows run both ways.

. "$root/bench/netns_link.sh"
lat_link=${BENCH_LINK:-netns}
case "$lat_link" in netns | relay) ;; *) die "BENCH_LINK: netns or relay" ;; esac
tls_dir="$work/tls"
# Where the front runs and what it names (see front_start): set for the
# namespace link, left for loopback.
front_ns=""
front_h2=""
front_dir="$work/front"
front_pid=""
relay_pid=""
tls_threads=(1 4 8 16)
lat_rtts_ms=(25 100)
lat_threads=8
lat_tasks=${BENCH_LAT_TASKS:-1000}
lat_runs=${BENCH_LAT_RUNS:-$runs}
# Which latency rows: whole (the big file, Graph far), graph and api (small
# files, that peer far).
lat_rows=" ${BENCH_LAT_ROWS:-whole graph api} "
lat_want() { [[ "$lat_rows" == *" $1 "* ]]; }
if [ -n "$quick" ]; then
  tls_threads=(1 4)
  lat_tasks=${BENCH_LAT_TASKS:-200}
fi

tl_make_ca() {
  mkdir -p "$tls_dir/cadir"
  local q=(-loglevel error)
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=driveferry-bench-ca \
    -keyout "$tls_dir/ca.key" -out "$tls_dir/ca.pem" 2>/dev/null || die "openssl could not make the CA"
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
    -keyout "$tls_dir/server.key" -out "$tls_dir/server.csr" 2>/dev/null || die "openssl: server key"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,IP:%s,IP:%s,IP:%s\nextendedKeyUsage=serverAuth\n' \
    "$link_near" "$link_far" "$link_upload" >"$tls_dir/ext.cnf"
  openssl x509 -req -in "$tls_dir/server.csr" -CA "$tls_dir/ca.pem" -CAkey "$tls_dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls_dir/ext.cnf" -out "$tls_dir/server.pem" 2>/dev/null ||
    die "openssl: server certificate"
  cp "$tls_dir/ca.pem" "$tls_dir/cadir/"
  openssl rehash "$tls_dir/cadir" || die "openssl rehash failed"
  # The worker processes this script starts trust the CA; nothing else does.
  export CURL_CA_BUNDLE="$tls_dir/cadir"
}

# nginx as the emulator's TLS front: sets front_plain and front_tls (ports).
# Its access log has one line per request: the connection's number and
# whether its TLS session was resumed ("r") or new (".").
front_start() {
  mkdir -p "$front_dir/tmp"
  local up=${base##*:} tries port
  # On loopback; in the link's far namespace, listening on both its paths,
  # reaching the emulator over the direct one and naming the far address of
  # its own as the upload host.
  local listen=127.0.0.1 upstream=127.0.0.1 upload=localhost check=127.0.0.1 h2="" run=()
  if [ -n "$front_ns" ]; then
    listen=0.0.0.0 upstream=$link_here upload=$link_upload check=$link_near run=(ip netns exec "$front_ns")
  fi
  [ -n "$front_h2" ] && h2=" http2"
  for ((tries = 0; tries < 20; tries++)); do
    port=$((20000 + RANDOM % 40000))
    cat >"$front_dir/nginx.conf" <<NGINX
worker_processes 2;
daemon off;
pid $front_dir/nginx.pid;
error_log $front_dir/error.log;
events { worker_connections 1024; }
http {
  log_format tls "\$connection \$ssl_session_reused";
  access_log $front_dir/access.log tls;
  client_body_temp_path $front_dir/tmp;
  proxy_temp_path $front_dir/tmp;
  fastcgi_temp_path $front_dir/tmp;
  uwsgi_temp_path $front_dir/tmp;
  scgi_temp_path $front_dir/tmp;
  client_max_body_size 0;
  keepalive_requests 100000;
  upstream sink { server $upstream:$up; keepalive 64; }
  map \$http_host \$asked_port { "~:(\\d+)\$" \$1; default \$server_port; }
  server {
    listen $listen:$port;
    listen $listen:$((port + 1)) ssl$h2;
    ssl_certificate $tls_dir/server.pem;
    ssl_certificate_key $tls_dir/server.key;
    # Sessions resume, as Graph's front ends let them.
    ssl_session_cache shared:front:4m;
    ssl_session_timeout 1h;
    location / {
      proxy_pass http://sink;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header Accept-Encoding "";
      proxy_request_buffering off;
      proxy_buffering off;
      # The emulator's upload URLs name a host of their own (localhost) on
      # its own port, in http: here they name the port asked for.
      sub_filter_types application/json;
      sub_filter '"uploadUrl":"http://localhost:$up/' '"uploadUrl":"\$scheme://$upload:\$asked_port/';
      sub_filter_once on;
    }
  }
}
NGINX
    : >"$front_dir/error.log"
    : >"$front_dir/access.log"
    "${run[@]}" nginx -p "$front_dir" -c "$front_dir/nginx.conf" 2>>"$front_dir/error.log" &
    front_pid=$!
    local deadline=$((SECONDS + 10))
    while kill -0 "$front_pid" 2>/dev/null; do
      if curl -s -o /dev/null --max-time 1 "http://$check:$port/_emulator/status?format=summary"; then
        front_plain=$port
        front_tls=$((port + 1))
        : >"$front_dir/access.log"
        return 0
      fi
      [ "$SECONDS" -lt "$deadline" ] || break
      sleep 0.1
    done
    df_stop "$front_pid"
    front_pid=""
    grep -q 'Address already in use' "$front_dir/error.log" || die "the TLS front did not start: $(tail -n 3 "$front_dir/error.log")"
  done
  die "the TLS front found no free port"
}
front_stop() { df_stop "$front_pid"; front_pid=""; }

# "full resumed" TLS handshakes in the front's access log since it started
# (or was emptied): connections whose session was new, and resumed.
front_handshakes() {
  awk '{ c[$1] = $2 } END { f = r = 0; for (k in c) { if (c[k] == "r") r++; else f++ } print f, r }' \
    "$front_dir/access.log"
}

relay_start() {  # target_port rtt_ms: sets relay_pid and relay_port
  : >"$work/relay.out"
  python3 "$root/bench/delay_relay.py" "$1" "$(awk -v r="$2" 'BEGIN { print r / 2 }')" \
    >"$work/relay.out" 2>"$work/relay.err" &
  relay_pid=$!
  local deadline=$((SECONDS + 10))
  relay_port=""
  until [ -n "$relay_port" ]; do
    relay_port=$(sed -n 's/^listening //p' "$work/relay.out")
    kill -0 "$relay_pid" 2>/dev/null || die "the relay did not start: $(cat "$work/relay.err")"
    [ "$SECONDS" -lt "$deadline" ] || die "the relay did not start in time"
    [ -n "$relay_port" ] || sleep 0.05
  done
}
relay_stop() { df_stop "$relay_pid"; relay_pid=""; }

# The emulator for a latency row: on the direct path's address when the
# front is across the namespace link.
lat_em_start() {  # rtt_ms emulator options...
  local rtt=$1
  shift
  if [ "$lat_link" = netns ]; then
    link_up "$rtt"
    em_address=$link_here em_start "$@"
  else
    em_start "$@"
  fi
}
# The front and the path to it for a latency row: sets `direct` and `far`
# (https://HOST:PORT of the front, straight or across the delayed path).
path_start() {  # rtt_ms
  if [ "$lat_link" = netns ]; then
    front_ns=$link_ns
    front_start
    front_ns=""
    direct="https://$link_near:$front_tls" far="https://$link_far:$front_tls"
  else
    front_start
    relay_start "$front_tls" "$1"
    direct="https://127.0.0.1:$front_tls" far="https://127.0.0.1:$relay_port"
  fi
}
path_stop() {
  [ "$lat_link" = relay ] && relay_stop
  front_stop
}

# The worker's conf.yaml pointing at these two addresses.
tl_conf() {  # api graph taskNum Duration
  df_worker_conf "$work/worker" "$token" "$3" "$4"
  sed -i -e "s|^api: .*|api: \"$1\"|" -e "s|^graph: .*|graph: \"$2\"|" "$work/worker/conf.yaml"
}
tl_worker_start() {
  df_worker_start "$work/worker"
  wk_pid=$DF_WORKER_PID
}

# Small tasks through the front, plain or TLS: tasks/s, the worker's CPU per
# task, its peak RSS, TCP connections and TLS handshakes per task.
tl_rate_once() {  # http|https|h2 threads
  local scheme=$1 n=$2 hold=$(($2 + 1)) port url
  em_start --tasks "$data/lat.json" --fault "getList:1=delay:$hold"
  [ "$scheme" = h2 ] && front_h2=1
  front_start
  front_h2=""
  port=$front_plain
  url="http://127.0.0.1:$front_plain"
  [ "$scheme" != http ] && url="https://127.0.0.1:$front_tls"
  tl_conf "$url/api" "$url/v1.0" "$n" 0
  tl_worker_start
  wait_log "Thread $n start" 60
  wait_reports "$lat_tasks" 300 0.25
  local cpu hwm full resumed
  cpu=$(wk_cpu_ns)
  hwm=$(wk_hwm)
  wk_stop
  read -r full resumed < <(front_handshakes)
  front_stop
  check_tasks
  em_stop
  local key="tls-rate-$scheme-$n"
  record "$key.tps" "$(jq -r --argjson t "$lat_tasks" \
    '([.tasks[].handed_out_at] | min) as $f | ([.tasks[].reported_at[0]] | max) as $to | $t / ($to - $f)' \
    "$work/status.json")"
  record "$key.cpt" "$(awk -v c="$cpu" -v t="$lat_tasks" 'BEGIN { print c / 1e6 / t }')"
  record "$key.rss" "$hwm"
  record "$key.conns" "$(awk -v a="$full" -v b="$resumed" -v t="$lat_tasks" 'BEGIN { print (a + b) / t }')"
  record "$key.full" "$full"
}

# One whole or chunked upload of big_mib through the TLS front (emulator) or
# into the nginx sink's TLS port, with the worker's CPU and peak RSS.
tl_worker_once() {  # key api graph
  tl_conf "$2" "$3" 1 1
  tl_worker_start
  wait_reports 1 300 0.1
  local hwm cpu
  hwm=$(wk_hwm)
  cpu=$(wk_cpu_ns)
  wk_stop
  check_tasks
  record "$1.df.wall" "$(jq '.tasks[0] | .reported_at[0] - .handed_out_at' "$work/status.json")"
  record "$1.df.rss" "$hwm"
  record "$1.df.cpu" "$(awk -v c="$cpu" -v m="$big_mib" 'BEGIN { print c / 1e6 * 1024 / m }')"
}
# curl's CPU per GiB for the key, from /usr/bin/time's user and system time.
tl_curl_cpu() {  # key
  record "$1.curl.cpu" "$(awk -v m="$big_mib" 'END { print ($2 + $3) * 1000 * 1024 / m }' "$work/time.out")"
}
tl_curl_put() {  # file url
  /usr/bin/time -f '%M %U %S' -o "$work/time.out" \
    curl -sS --max-time 300 --cacert "$tls_dir/ca.pem" -o /dev/null -H 'Expect:' \
    -H "Authorization: Bearer $access" -T "$1" -w '%{http_code} %{time_total}\n' "$2"
}
tl_curl_whole() {  # key file url
  local code wall
  read -r code wall < <(tl_curl_put "$2" "$3")
  [ "$code" = 201 ] || die "curl -T over TLS got HTTP $code"
  record "$1.curl.wall" "$wall"
  record "$1.curl.rss" "$(awk 'END { print $1 }' "$work/time.out")"
  tl_curl_cpu "$1"
}
tl_curl_session() {  # key graph_base name total files...
  local key=$1 gb=$2 name=$3 total=$4
  shift 4
  local reply upload_url post_time config="$work/ranges.curl" from=0 size f
  reply=$(curl -sS --max-time 60 --cacert "$tls_dir/ca.pem" -X POST -H "Authorization: Bearer $access" \
    -H 'Content-Type: application/json' -H 'Expect:' -d '' -w '\n%{time_total}' \
    "$gb/me/drive/root:/curl/$name:/createUploadSession")
  upload_url=$(printf '%s\n' "$reply" | head -n 1 | jq -r .uploadUrl)
  post_time=$(printf '%s\n' "$reply" | tail -n 1)
  : >"$config"
  for f in "$@"; do
    size=$(stat -c %s "$f")
    [ "$from" -gt 0 ] && echo next >>"$config"
    printf 'url = "%s"\ncacert = "%s"\nupload-file = "%s"\nheader = "Content-Range: bytes %d-%d/%d"\nheader = "Expect:"\noutput = "/dev/null"\nwrite-out = "%%{http_code} %%{time_total}\\n"\n' \
      "$upload_url" "$tls_dir/ca.pem" "$f" "$from" $((from + size - 1)) "$total" >>"$config"
    from=$((from + size))
  done
  /usr/bin/time -f '%M %U %S' -o "$work/time.out" curl -sS --max-time 300 --config "$config" >"$work/ranges.out"
  [ "$(tail -n 1 "$work/ranges.out" | cut -d' ' -f1)" = 201 ] || die "curl's last range over TLS was refused"
  record "$key.curl.wall" "$(awk -v p="$post_time" '{ s += $2 } END { printf "%.6f", s + p }' "$work/ranges.out")"
  record "$key.curl.rss" "$(awk 'END { print $1 }' "$work/time.out")"
  tl_curl_cpu "$key"
}

# A small upload task file of lat_tasks tasks. The files are bench/run's
# rate_tasks small ones, taken in turn when there are more tasks than files.
tl_lat_tasks() {
  seq 0 $((lat_tasks - 1)) | jq -n --argjson files "$rate_tasks" \
    '[inputs | {kind: "uploadSingleToOnedrive", savePath: "rate", objname: ("t" + (. % $files | tostring | ("000" + .)[-4:]))}]' \
    >"$data/lat.json"
}

# Small files at taskNum lat_threads with one peer behind the delayed link.
tl_lat_small_once() {  # graph|api rtt_ms
  local where=$1 rtt=$2 hold=$((lat_threads + 1))
  lat_em_start "$rtt" --tasks "$data/lat.json" --fault "getList:1=delay:$hold"
  local direct far
  path_start "$rtt"
  if [ "$where" = graph ]; then
    tl_conf "$direct/api" "$far/v1.0" "$lat_threads" 0
  else
    tl_conf "$far/api" "$direct/v1.0" "$lat_threads" 0
  fi
  tl_worker_start
  wait_log "Thread $lat_threads start" 60
  wait_reports "$lat_tasks" 900 0.5
  wk_stop
  local full resumed
  read -r full resumed < <(front_handshakes)
  # What one small PUT costs on this link as curl sees it, kept alive: the
  # link's round trip plus the relay's and the front's own time.
  if [ "$where" = graph ]; then
    local args=() i
    for ((i = 0; i < 21; i++)); do
      args+=(-o /dev/null -T "$site/public/uploads/rate/t0000" "$far/v1.0/me/drive/root:/curl/small-$i.bin:/content")
    done
    record "lat-small-$where-$rtt.curlput" "$(curl -sS --max-time 120 --cacert "$tls_dir/ca.pem" -H 'Expect:' \
      -H "Authorization: Bearer $access" -w '%{time_total}\n' "${args[@]}" | tail -n +2 | sort -g |
      awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] * 1000 }')"
  fi
  path_stop
  check_tasks
  em_stop
  local key="lat-small-$where-$rtt" secs
  secs=$(jq -r '([.tasks[].handed_out_at] | min) as $f | ([.tasks[].reported_at[0]] | max) - $f' "$work/status.json")
  record "$key.wall" "$secs"
  # The ideal: the round trips each task's requests need on the link. With
  # Graph far, one (the content PUT), tasks overlapping across threads; with
  # the task server far, three (getList, getPolicy, setSuccess), but every
  # getList is made under the one lock, so hand-outs are one round trip apart.
  local ideal
  if [ "$where" = graph ]; then
    ideal=$(awk -v n="$lat_tasks" -v t="$lat_threads" -v r="$rtt" 'BEGIN { print (n / t) * r / 1000 }')
  else
    ideal=$(awk -v n="$lat_tasks" -v t="$lat_threads" -v r="$rtt" \
      'BEGIN { a = n * r / 1000; b = (n / t) * 3 * r / 1000; print (a > b) ? a : b }')
  fi
  record "$key.ideal" "$ideal"
  record "$key.share" "$(awk -v i="$ideal" -v s="$secs" 'BEGIN { print i / s }')"
  record "$key.full" "$(awk -v f="$full" -v n="$lat_tasks" 'BEGIN { print f / n }')"
  record "$key.resumed" "$(awk -v f="$resumed" -v n="$lat_tasks" 'BEGIN { print f / n }')"
}

# The whole file of big_mib with Graph behind the link, the worker against
# curl -T over the same link.
tl_lat_big_once() {  # rtt_ms run
  local rtt=$1 key="lat-whole-$1"
  local file="$site/public/uploads/bench/whole-$big_mib.bin"
  # The request log (kept with BENCH_KEEP) shows where the time goes: each
  # range's start and end in the emulator.
  em_requests=1
  lat_em_start "$rtt" --tasks "$data/whole-twice-$big_mib.json"
  em_requests=""
  local direct far
  path_start "$rtt"
  # Two tasks of the file, one after the other on one thread: the first
  # meets the upload host cold, the second on the connection the first
  # left (its congestion window and TLS state warm).
  df_side() {
    tl_conf "$direct/api" "$far/v1.0" 1 0
    tl_worker_start
    wait_reports 2 900 0.1
    wk_stop
    check_tasks
    record "$key.df.wall" "$(jq '.tasks[0] | .reported_at[0] - .handed_out_at' "$work/status.json")"
    record "lat-warm-$rtt.df.wall" "$(jq '.tasks[1] | .reported_at[0] - .handed_out_at' "$work/status.json")"
  }
  curl_side() {
    tl_curl_whole "$key" "$file" "$far/v1.0/me/drive/root:/curl/$(basename "$file"):/content"
  }
  # curl sending the worker's own session (the same 18 ranges, one after
  # the other, each waiting for its reply) over the same link: what the
  # protocol itself costs there, against curl -T's single PUT.
  ranges_side() {
    tl_curl_session "lat-session-$rtt" "$far/v1.0" "session-$big_mib.bin" \
      $((big_mib * MiB)) "${lat_whole_ranges[@]}"
  }
  alternate "$2" df_side curl_side
  [ "$big_mib" -gt 100 ] && ranges_side
  path_stop
  em_stop
  cp "$em_log" "$work/lat-whole-$rtt-run$2.log"
}

tl_measure() {
  want tls || want latency || return 0
  tl_make_ca
  tl_lat_tasks
  jq '. + .' "$data/whole-$big_mib.json" >"$data/whole-twice-$big_mib.json"
  # The ranges of a whole file's session, as files for curl.
  lat_whole_ranges=()
  if want latency && lat_want whole; then
    local left=$((big_mib * MiB)) i=0
    truncate -s "$whole_range" "$data/wrange.bin"
    while [ "$left" -gt "$whole_range" ]; do
      lat_whole_ranges+=("$data/wrange.bin")
      left=$((left - whole_range))
    done
    truncate -s "$left" "$data/wrange-tail.bin"
    lat_whole_ranges+=("$data/wrange-tail.bin")
  fi
  if want tls; then
    for ((run = 0; run < runs; run++)); do
      echo "bench: run $((run + 1))/$runs: TLS, $lat_tasks tasks of 4 KiB at taskNum ${tls_threads[*]}, plain and TLS" >&2
      for n in "${tls_threads[@]}"; do
        plain_side() { tl_rate_once http "$n"; }
        tls_side() { tl_rate_once https "$n"; }
        h2_side() { tl_rate_once h2 "$n"; }
        alternate "$run" plain_side tls_side
        h2_side
      done
      echo "bench: run $((run + 1))/$runs: TLS, $big_mib MiB whole and chunked, through the front and into nginx" >&2
      local file="$site/public/uploads/bench/whole-$big_mib.bin"
      mapfile -t ranges < <(range_files "$big_mib")
      em_start --tasks "$data/whole-$big_mib.json"
      front_start
      df_side() { tl_worker_once tls-whole "https://127.0.0.1:$front_tls/api" "https://127.0.0.1:$front_tls/v1.0"; }
      curl_side() { tl_curl_whole tls-whole "$file" "https://127.0.0.1:$front_tls/v1.0/me/drive/root:/curl/$(basename "$file"):/content"; }
      alternate "$run" df_side curl_side
      front_stop
      em_stop
      # The same with the front offering HTTP/2: both sides take it (curl
      # asks for it over TLS by default), so the ranges go as DATA frames
      # under the front's flow control.
      em_start --tasks "$data/whole-$big_mib.json"
      front_h2=1
      front_start
      front_h2=""
      df_side() { tl_worker_once tls-h2-whole "https://127.0.0.1:$front_tls/api" "https://127.0.0.1:$front_tls/v1.0"; }
      curl_side() { tl_curl_whole tls-h2-whole "$file" "https://127.0.0.1:$front_tls/v1.0/me/drive/root:/curl/$(basename "$file"):/content"; }
      alternate "$run" df_side curl_side
      front_stop
      em_stop
      em_start --tasks "$data/chunked-$big_mib.json"
      front_start
      df_side() { tl_worker_once tls-chunked "https://127.0.0.1:$front_tls/api" "https://127.0.0.1:$front_tls/v1.0"; }
      curl_side() { tl_curl_session tls-chunked "https://127.0.0.1:$front_tls/v1.0" "chunked-$big_mib.bin" $((big_mib * MiB)) "${ranges[@]}"; }
      alternate "$run" df_side curl_side
      front_stop
      em_stop
      ngx_mib=("$big_mib")
      ngx_start
      for kind in whole chunked; do
        em_start --tasks "$data/$kind-$big_mib.json"
        front_start
        df_side() { tl_worker_once "tls-ngx-$kind" "https://127.0.0.1:$front_tls/api" "https://127.0.0.1:$ngx_tls/v1.0"; }
        if [ "$kind" = whole ]; then
          curl_side() { tl_curl_whole tls-ngx-whole "$file" "https://127.0.0.1:$ngx_tls/v1.0/me/drive/root:/curl/$(basename "$file"):/content"; }
        else
          curl_side() { tl_curl_session tls-ngx-chunked "https://127.0.0.1:$ngx_tls/v1.0" "chunked-$big_mib.bin" $((big_mib * MiB)) "${ranges[@]}"; }
        fi
        # nginx's checks see sizes only (see the nginx rows).
        graph_base="x"
        alternate "$run" df_side curl_side
        graph_base=""
        front_stop
        em_stop
      done
      ngx_stop
    done
  fi
  if want latency; then
    for ((run = 0; run < lat_runs; run++)); do
      for rtt in "${lat_rtts_ms[@]}"; do
        if lat_want whole; then
          echo "bench: run $((run + 1))/$lat_runs: a link of $rtt ms round trip: $big_mib MiB whole file, Graph behind it" >&2
          tl_lat_big_once "$rtt" "$run"
        fi
        for where in graph api; do
          lat_want "$where" || continue
          echo "bench: run $((run + 1))/$lat_runs: a link of $rtt ms: $lat_tasks small files at taskNum $lat_threads, $where behind it" >&2
          tl_lat_small_once "$where" "$rtt"
        done
      done
    done
  fi
}

# The rows, added to bench/run's table.
tl_rows() {
  local mib_per_gib lat_link_label="link"
  [ "$lat_link" = relay ] && lat_link_label="relay (no slow start)"
  [ "$lat_link" = netns ] && lat_link_label="route (netns, wirefilter)"
  if want tls; then
    for n in "${tls_threads[@]}"; do
      local p t pc tc pr tr cn fh r
      p=$(stat_of "tls-rate-http-$n.tps"); t=$(stat_of "tls-rate-https-$n.tps")
      pc=$(stat_of "tls-rate-http-$n.cpt"); tc=$(stat_of "tls-rate-https-$n.cpt")
      pr=$(stat_of "tls-rate-http-$n.rss" "$(awk 'BEGIN { print 1 / 1024 }')")
      tr=$(stat_of "tls-rate-https-$n.rss" "$(awk 'BEGIN { print 1 / 1024 }')")
      cn=$(median_of "tls-rate-https-$n.conns"); fh=$(median_of "tls-rate-https-$n.full")
      r=$(ratio "${t%% *}" "${p%% *}")
      local rss_goal="" rate_goal=""
      case "$n" in
        1 | 4) rate_goal="≥ 0.7× plain: $(verdict 0.7 "$r"); " ;;
      esac
      case "$n" in
        1) rss_goal="; RSS ≤ 15 MiB: $(verdict "${tr%% *}" 15)" ;;
        8) rss_goal="; RSS ≤ 24 MiB: $(verdict "${tr%% *}" 24)" ;;
      esac
      add_row "TLS: $lat_tasks tasks of 4 KiB, taskNum $n" \
        "$(fmt "$t" '%.0f') tasks/s; CPU $(fmt "$tc" '%.2f') ms per task; peak RSS $(fmt "$tr" '%.1f') MiB; $(printf '%.3f' "$cn") connections per task, $(printf '%.0f' "$fh") full handshakes in all" \
        "the same through the front's plain port: $(fmt "$p" '%.0f') tasks/s; CPU $(fmt "$pc" '%.2f') ms per task; peak RSS $(fmt "$pr" '%.1f') MiB" \
        "$r" "${rate_goal}CPU ≤ 1.0 ms: $(verdict "${tc%% *}" 1.0)$rss_goal" "—"
      local h hc hr hn
      h=$(stat_of "tls-rate-h2-$n.tps"); hc=$(stat_of "tls-rate-h2-$n.cpt")
      hr=$(stat_of "tls-rate-h2-$n.rss" "$(awk 'BEGIN { print 1 / 1024 }')")
      hn=$(median_of "tls-rate-h2-$n.conns")
      add_row "TLS, the front offering HTTP/2: $lat_tasks tasks of 4 KiB, taskNum $n" \
        "$(fmt "$h" '%.0f') tasks/s; CPU $(fmt "$hc" '%.2f') ms per task; peak RSS $(fmt "$hr" '%.1f') MiB; $(printf '%.3f' "$hn") connections per task" \
        "the same through the front's plain port: $(fmt "$p" '%.0f') tasks/s" \
        "$(ratio "${h%% *}" "${p%% *}")" "(beside HTTP/1.1 over TLS: $(ratio "${h%% *}" "${t%% *}"))" "—"
    done
    local k label
    for k in tls-whole tls-h2-whole tls-chunked tls-ngx-whole tls-ngx-chunked; do
      case "$k" in
        tls-whole) label="TLS into the emulator: whole file $big_label ($big_road)" ;;
        tls-h2-whole) label="TLS into the emulator, the front offering HTTP/2: whole file $big_label ($big_road)" ;;
        tls-chunked) label="TLS into the emulator: chunked $big_label ($ranges_n ranges)" ;;
        tls-ngx-whole) label="TLS into nginx: whole file $big_label ($big_road)" ;;
        tls-ngx-chunked) label="TLS into nginx: chunked $big_label ($ranges_n ranges)" ;;
      esac
      local d b dc bc dr br rr
      d=$(stat_of "$k.df.wall"); b=$(stat_of "$k.curl.wall")
      dc=$(stat_of "$k.df.cpu"); bc=$(stat_of "$k.curl.cpu")
      dr=$(stat_of "$k.df.rss" "$(awk 'BEGIN { print 1 / 1024 }')"); br=$(stat_of "$k.curl.rss" "$(awk 'BEGIN { print 1 / 1024 }')")
      rr=$(ratio "${d%% *}" "${b%% *}")
      add_row "$label, wall" \
        "$(fmt "$d" '%.3f') s; CPU $(fmt "$dc" '%.0f') ms per GiB; peak RSS $(fmt "$dr" '%.1f') MiB" \
        "curl over the same TLS: $(fmt "$b" '%.3f') s; CPU $(fmt "$bc" '%.0f') ms per GiB; peak RSS $(fmt "$br" '%.1f') MiB" \
        "$rr" "≤ 1.00: $(verdict "$rr" 1.00); RSS ≤ 15 MiB: $(verdict "${dr%% *}" 15)" "—"
    done
  fi
  if want latency; then
    local rtt where
    for rtt in "${lat_rtts_ms[@]}"; do
      local d b rr
      if lat_want whole; then
        local cs
        d=$(stat_of "lat-whole-$rtt.df.wall"); b=$(stat_of "lat-whole-$rtt.curl.wall")
        rr=$(ratio "${d%% *}" "${b%% *}")
        local same=""
        if [ "$big_mib" -gt 100 ]; then
          cs=$(stat_of "lat-session-$rtt.curl.wall")
          same="; curl sending the same session's ${#lat_whole_ranges[@]} ranges: $(fmt "$cs" '%.3f') s (driveferry $(ratio "${d%% *}" "${cs%% *}") × that)"
        fi
        local goal="—"
        [ "$rtt" = 100 ] && goal="≤ 0.90: $(verdict "$rr" 0.90)"
        add_row "$lat_link_label of $rtt ms round trip, Graph behind it (TLS): whole file $big_label ($big_road), wall, the thread's first session (upload host cold)" \
          "$(fmt "$d" '%.3f') s" "curl -T over the same link: $(fmt "$b" '%.3f') s$same" \
          "$rr" "$goal" "—"
        local wm
        wm=$(stat_of "lat-warm-$rtt.df.wall")
        add_row "$lat_link_label of $rtt ms round trip, Graph behind it (TLS): whole file $big_label, wall, the thread's next session (the upload host's connection kept)" \
          "$(fmt "$wm" '%.3f') s" "curl -T over the same link: $(fmt "$b" '%.3f') s$same" \
          "$(ratio "${wm%% *}" "${b%% *}")" "$goal" "—"
      fi
      for where in graph api; do
        lat_want "$where" || continue
        local w i s f rs label
        w=$(stat_of "lat-small-$where-$rtt.wall"); i=$(median_of "lat-small-$where-$rtt.ideal")
        s=$(stat_of "lat-small-$where-$rtt.share")
        f=$(median_of "lat-small-$where-$rtt.full"); rs=$(median_of "lat-small-$where-$rtt.resumed")
        label="Graph"
        [ "$where" = api ] && label="the task server"
        local floor=""
        if [ "$where" = graph ]; then
          local cp
          cp=$(median_of "lat-small-$where-$rtt.curlput")
          floor="; with curl's own kept-alive PUT over the link ($(printf '%.1f' "$cp") ms) in place of the round trip: $(awk -v n="$lat_tasks" -v t="$lat_threads" -v c="$cp" 'BEGIN { printf "%.2f", (n / t) * c / 1000 }') s"
        fi
        add_row "$lat_link_label of $rtt ms round trip, $label behind it (TLS): $lat_tasks files of 4 KiB, taskNum $lat_threads" \
          "$(fmt "$w" '%.2f') s; per task $(printf '%.3f' "$f") full and $(printf '%.3f' "$rs") resumed TLS handshakes" \
          "ideal from the round trips a task needs: $(printf '%.2f' "$i") s$floor" \
          "$(fmt "$s" '%.2f') of ideal" "≥ 0.70: $(verdict 0.70 "${s%% *}")" "—"
      done
    done
  fi
}

tl_how() {
  if want tls; then
    echo "- TLS: a throw-away CA and a server certificate for 127.0.0.1 (RSA 2048) made with"
    echo "  openssl at the start of the run; nginx (2 worker processes) as the emulator's TLS"
    echo "  front, proxying over kept-alive connections, its plain port for the plain side of"
    echo "  the small-task rows; the nginx sink gets a TLS port of its own. The worker trusts"
    echo "  the CA through \`CURL_CA_BUNDLE\` (a rehashed directory with the CA), curl through"
    echo "  \`--cacert\`; peer and host are verified. Handshakes are counted by the front:"
    echo "  each connection's \`\$ssl_session_reused\`. CPU: the worker's threads' run time"
    echo "  (schedstat), curl's user + system time; per task over the whole run, start-up included."
  fi
  if want latency && [ "$lat_link" = netns ]; then
    echo "- Latency: a route between two network namespaces (\`bench/netns_link.sh\`): the TLS"
    echo "  front in a namespace of its own, reached over a tap pair joined by vde_switch and"
    echo "  wirefilter, which holds every frame half the round trip in each direction, so both"
    echo "  ends' TCP meets the delay as on a real path (slow start, congestion window, the send"
    echo "  buffer's bound on what is in flight: tcp_wmem $(sysctl -n net.ipv4.tcp_wmem | tr '\t' ' '));"
    echo "  a direct veth path beside it for the near peer and the front's proxying to the"
    echo "  emulator. The upload host is the front under a second far address. The whole-file"
    echo "  row's worker takes the file twice on one thread: the first session meets the upload"
    echo "  host cold, the next on the connection the first left. The ideal for small files is"
    echo "  the round trips the task's requests need on the link: Graph far, one per task (the"
    echo "  content PUT), tasks overlapping across $lat_threads threads; the task server far, three"
    echo "  per task, but hand-outs one round trip apart: $lat_tasks × the round trip."
    echo "  $lat_runs runs per latency row."
  fi
  if want latency && [ "$lat_link" = relay ]; then
    echo "- Latency: \`bench/delay_relay.py\` between the worker (or curl) and the TLS front, on"
    echo "  loopback: every byte waits half the round trip in each direction, a connect one round"
    echo "  trip; no bandwidth limit. Graph behind it (the task server direct), or the task"
    echo "  server behind it (Graph direct). The ideal for small files is the round trips the"
    echo "  task's requests need on the link: Graph far, one per task (the content PUT), tasks"
    echo "  overlapping across $lat_threads threads; the task server far, three per task, but"
    echo "  hand-outs one round trip apart (one getList at a time): $lat_tasks × the round trip."
    echo "  $lat_runs runs per latency row."
  fi
}
