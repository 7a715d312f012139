# Sourced by the benchmarks that drive the built server over HTTP: the clinic edition on SQLite in a
# folder of its own, the hosted edition on a throwaway PostgreSQL database (for a script run under
# scripts/pg), each signed in as its owner, and wrk's figures. Everything started is stopped and
# removed on exit. The sourcing script sets `bench` (its name, for messages), and `secs` and
# `conns` where it runs wrk.
#   SV_BINARY=path runs another build of the server (a before-and-after comparison).

binary=${SV_BINARY:-build/release/sorvantile}
work=$(mktemp -d)
chmod 755 "$work"
pids=()
database=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$database" ] || psql -X -q "$SV_TEST_PG_URL" -c "DROP DATABASE IF EXISTS $database WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "bench/$bench: $*" >&2; exit 1; }
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Port $1 taking connections within $2 tenths of a second (30 s when not given).
wait_port() { for _ in $(seq "${2:-300}"); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
in_database() { /usr/bin/python3 -c 'import sys, urllib.parse as u; p = u.urlparse(sys.argv[1]); print(p._replace(path="/" + sys.argv[2]).geturl())' "$1" "$2"; }

# The session cookie of a sign-in with the JSON body $2 on port $1.
sign_in() {
  curl -s -o /dev/null -D - -H 'Content-Type: application/json' --data "$2" "http://127.0.0.1:$1/api/auth/signin" |
    tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(sorvantile_session=[^;]*\).*/\1/p' | head -1
}

# The server in the background with its log in $1 and the settings NAME=value that follow, up to
# a "--" and the command to run it under (valgrind, say), if any: sets `port` and `server_pid`. It
# is given `server_wait` tenths of a second to start (30 s by default).
start_server() {
  local log=$1 settings=()
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    settings+=("$1")
    shift
  done
  [ $# -eq 0 ] || shift
  port=$(free_port)
  env "${settings[@]}" SORVANTILE_ADDR="127.0.0.1:$port" SORVANTILE_TLS_ADDR=off "$@" "$binary" >"$log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port" "${server_wait:-300}" || { cat "$log" >&2; exit 1; }
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  local kept=() p
  for p in "${pids[@]}"; do [ "$p" = "$server_pid" ] || kept+=("$p"); done
  pids=("${kept[@]}")
}

# The clinic edition on a new data folder, behind the command in the arguments, if any.
start_clinic() { start_server "$work/server.log" SORVANTILE_DATA_DIR="$work/data" SORVANTILE_RATE_LIMIT=off -- "$@"; }

# SQL from standard input run on the clinic edition's database.
seed_clinic() {
  /usr/bin/python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1], timeout=10); c.executescript(sys.stdin.read()); c.commit()' "$work/data/sorvantile.db"
}

# Signs in as the clinic edition's first owner: sets `cookie`.
clinic_sign_in() {
  local pin
  pin=$(head -c 6 "$work/data/first-owner-pin.txt")
  cookie=$(sign_in "$port" "{\"staffId\": 1, \"pin\": \"$pin\"}")
  [ -n "$cookie" ] || fail "the clinic edition's sign-in gave no session"
}

# The hosted edition on a database of its own, behind the command in the arguments, if any: sets
# `super_db`, the database as the superuser reaches it. It refuses to run without the rate limit.
start_hosted() {
  database="sv_bench_$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  local migrator
  migrator=$(/usr/bin/python3 -c 'import sys, urllib.parse as u; print(u.urlparse(sys.argv[1]).username)' "$SV_TEST_PG_MIGRATION_URL")
  psql -X -q "$SV_TEST_PG_URL" -c "CREATE DATABASE $database OWNER $migrator" >/dev/null
  start_server "$work/hosted.log" SORVANTILE_EDITION=saas SORVANTILE_PUBLIC_HOST=clinic.example.in \
    SORVANTILE_DATABASE_URL="$(in_database "$SV_TEST_PG_APP_URL" "$database")" \
    SORVANTILE_MIGRATION_DATABASE_URL="$(in_database "$SV_TEST_PG_MIGRATION_URL" "$database")" \
    SORVANTILE_DATA_DIR="$work/hosted" -- "$@"
  super_db=$(in_database "$SV_TEST_PG_URL" "$database")
}

# The id of a new active clinic called $1 on the hosted edition.
new_clinic() {
  psql -X -q -At "$super_db" -c "INSERT INTO clinics (name, status) VALUES ('$1', 'active') RETURNING id" | head -1
}

hosted_password="bench password 1"

# An owner of the hosted clinic $1 who signs in with an email and a password: sets `staff`.
hosted_owner() {
  local hash
  hash=$(/usr/bin/python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' "$hosted_password")
  staff=$(psql -X -q -At "$super_db" -c "INSERT INTO staff (clinic_id, name, role, pin_hash, email, password_hash, active)
    VALUES ($1, 'Bench Owner', 'owner', '', 'owner@example.in', '$hash', 1) RETURNING id" | head -1)
  psql -X -q "$super_db" -c "INSERT INTO logins (email, clinic_id, staff_id) VALUES ('owner@example.in', $1, $staff)" >/dev/null
}

# Signs in as the hosted owner: sets `cookie`.
hosted_sign_in() {
  cookie=$(sign_in "$port" "{\"email\": \"owner@example.in\", \"password\": \"$hosted_password\"}")
  [ -n "$cookie" ] || fail "the hosted edition's sign-in gave no session"
}

# The desk's everyday reads over a day's data, as SQL for the clinic edition or for one hosted
# clinic: today's queue of 40 visits with their patients, each with a bill still owed; a paid bill
# of ten lines; 50 medicines of two batches each on the pharmacy's shelves. $1 is the clinic
# column's value and a comma, or empty on the clinic edition; $2 the column and a comma; $3 the
# first id (one clinic's rows do not take another's ids); $4 the doctor's staff id.
daily_sql() {
  local c=$1 col=$2 id=$3 doctor=$4 bill=$(($3 + 100))
  series() {
    if [ -z "$c" ]; then
      echo "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < $1) SELECT n FROM c"
    else
      echo "SELECT generate_series(1, $1) AS n"
    fi
  }
  cat <<SQL
INSERT INTO patients (${col}id, code, name, age_years, sex, phone)
  SELECT ${c}$id + n, 'P-' || ($id + n), 'Patient ' || n, 20 + n % 60, CASE WHEN n % 2 = 0 THEN 'female' ELSE 'male' END,
         '98450' || (10000 + n)
  FROM ($(series 40)) s;
INSERT INTO visits (${col}id, patient_id, token_date, token, status, doctor_id, reason)
  SELECT ${c}$id + n, $id + n, '$(date +%F)', 'T-' || n, 'waiting', $doctor, 'Fever and cough' FROM ($(series 40)) s;
INSERT INTO invoices (${col}id, number, patient_id, visit_id, status, subtotal_paise, total_paise)
  SELECT ${c}$id + n, 'BL-' || ($id + n), $id + n, $id + n, 'due', 50000, 50000 FROM ($(series 40)) s;
INSERT INTO invoices (${col}id, number, patient_id, visit_id, status, subtotal_paise, total_paise, paid_at)
  SELECT ${c}$bill, 'BL-$bill', $id + 1, $id + 1, 'paid', SUM(25000 * (1 + n % 3)), SUM(25000 * (1 + n % 3)),
         '2026-01-01 09:00:00'
  FROM ($(series 10)) s;
INSERT INTO invoice_items (${col}invoice_id, description, category, qty, unit_price_paise, amount_paise)
  SELECT ${c}$bill, 'Investigation ' || n || ', complete blood count', 'lab', 1 + n % 3, 25000, 25000 * (1 + n % 3)
  FROM ($(series 10)) s;
INSERT INTO payments (${col}invoice_id, mode, amount_paise, collected_by)
  SELECT ${c}$bill, 'cash', total_paise, $doctor FROM invoices WHERE id = $bill;
INSERT INTO medicines (${col}id, name, generic, pack_size, pack_unit, hsn, gst_rate_bp, mrp_paise, reorder_level)
  SELECT ${c}$id + n, 'Paracetamol ' || n || '0 mg', 'paracetamol', 10, 'tab', '3004', 1200, 3500, 20 FROM ($(series 50)) s;
INSERT INTO medicine_batches (${col}medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise)
  SELECT ${c}$id + n, 'B' || n || 'A', '2027-06', 15 + n, 2000, 3500 FROM ($(series 50)) s;
INSERT INTO medicine_batches (${col}medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise)
  SELECT ${c}$id + n, 'B' || n || 'B', '2028-01', 100, 2100, 3600 FROM ($(series 50)) s;
SQL
}
# Sets `daily_reads`: the paths of the three reads over daily_sql's rows from id $1.
daily_paths() { daily_reads=(/api/queue/today "/api/billing/invoices/$(($1 + 100))" /api/pharmacy/stock); }

# One unmeasured second of wrk against URL $1, with more wrk arguments after it.
warm_up() {
  local url=$1
  shift
  wrk -t2 -c"$conns" -d1s "$@" "$url" >/dev/null
}

# "requests/s p50-ms p99-ms non-2xx" of one wrk run against URL $1, with more wrk arguments after it.
measure() {
  local url=$1
  shift
  wrk -t2 -c"$conns" -d"${secs}s" --latency "$@" "$url" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 } $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, bad }'
}

# The heading of a table of one route measured on each edition: the route's description $1.
route_heading() { printf '%-40s %12s %9s %9s\n' "$1" "requests/s" "p50 ms" "p99 ms"; }

# One line of that table: the label $1, URL $2 with the cookie $3, warmed up first. Answers other
# than 2xx are counted as failures.
route_row() {
  local label=$1 url=$2 cookie=$3 rps p50 p99 bad
  warm_up "$url" -H "Cookie: $cookie"
  read -r rps p50 p99 bad < <(measure "$url" -H "Cookie: $cookie")
  printf '%-40s %12.0f %9.3f %9.3f' "$label" "$rps" "$p50" "$p99"
  [ "$bad" -eq 0 ] && echo || echo "  ($bad answers not 2xx)"
}

# nginx answering GET /api/health on a port of its own with the server's body and security
# headers (read from the server at $1), from a configuration in the work folder.
start_nginx() {
  local dir="$work/nginx" headers body
  nginx_port=$(free_port)
  mkdir -p "$dir"
  body=$(curl -s "$1/api/health")
  headers=$(curl -s -o /dev/null -D - "$1/api/health" | tr -d '\r' |
    grep -iE '^(content-security-policy|x-content-type-options|x-frame-options|referrer-policy|cross-origin-opener-policy|permissions-policy):' |
    sed -E 's/^([^:]*): (.*)$/      add_header \1 "\2" always;/')
  [ -n "$headers" ] && [ -n "$body" ] || fail "the server's health answer could not be read for nginx"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/health {
      default_type application/json;
$headers
      return 200 '$body';
    }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" &
  pids+=($!)
  wait_port "$nginx_port" || { cat "$dir/error.log" >&2; fail "nginx did not start"; }
}
