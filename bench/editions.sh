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
  unset 'pids[-1]'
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
