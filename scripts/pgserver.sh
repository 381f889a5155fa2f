# Sourced by scripts/test.sh, scripts/demoCheck.sh and .ci/run: `zorv_pg_start` starts a
# throwaway PostgreSQL server for the tests and exports its connection string
# in ZORV_PG; the server and its folder go when the shell exits, also on
# failure.
#
# The server runs as an unprivileged user (root's own user otherwise), in a
# fresh temporary folder, listening on 127.0.0.1 only, on a free port. Its
# superuser reaches it only through a socket in that folder; the tests log in
# as the role zorv_test with a password made at start (scram-sha-256). A
# ZORV_PG already set is used as it is. Without PostgreSQL installed nothing
# starts (the PostgreSQL half of the tests then skips), except under CI,
# where that is an error.

zorv_pg_bin() {
  local d
  for d in "$(dirname "$(command -v pg_ctl 2>/dev/null || echo /nonexistent/x)")" \
           $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && [ -x "$d/psql" ]; then echo "$d"; return 0; fi
  done
  return 1
}

zorv_pg_stop() {
  if [ -n "${ZORV_PG_DIR:-}" ] && [ -d "$ZORV_PG_DIR" ]; then
    ${ZORV_PG_AS[@]+"${ZORV_PG_AS[@]}"} "$ZORV_PG_BIN/pg_ctl" -D "$ZORV_PG_DIR/data" -m immediate -w stop \
      >/dev/null 2>&1 || true
    rm -rf "$ZORV_PG_DIR"
  fi
  ZORV_PG_DIR=
}

zorv_pg_free_port() {
  local port tries
  for tries in $(seq 1 50); do
    port=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return 0; fi
  done
  return 1
}

zorv_pg_start() {
  if [ -n "${ZORV_PG:-}" ]; then return 0; fi
  if ! ZORV_PG_BIN=$(zorv_pg_bin); then
    if [ "${CI:-}" = true ]; then echo "PostgreSQL is not installed (scripts/setup.sh test installs it)" >&2; return 1; fi
    echo "== PostgreSQL not installed: its half of the tests is skipped"
    return 0
  fi
  ZORV_PG_AS=()
  local owner=""
  if [ "$(id -u)" -eq 0 ]; then
    # initdb refuses root: run the server as the packaged postgres user, or nobody.
    if id postgres >/dev/null 2>&1; then owner=postgres; else owner=nobody; fi
    ZORV_PG_AS=(runuser -u "$owner" --)
  fi
  ZORV_PG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zorvpg.XXXXXX")
  trap zorv_pg_stop EXIT
  chmod 700 "$ZORV_PG_DIR"
  [ -n "$owner" ] && chown "$owner" "$ZORV_PG_DIR"
  local password
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  local as=(${ZORV_PG_AS[@]+"${ZORV_PG_AS[@]}"})
  "${as[@]}" "$ZORV_PG_BIN/initdb" -D "$ZORV_PG_DIR/data" -U zorv_admin --auth-local=peer --auth-host=reject \
    -E UTF8 --locale=C >"$ZORV_PG_DIR/initdb.log" 2>&1 || { cat "$ZORV_PG_DIR/initdb.log" >&2; return 1; }
  # Only the test role, only with its password, only from this machine.
  {
    echo "local all zorv_admin peer map=zorv"
    echo "host zorv_test zorv_test 127.0.0.1/32 scram-sha-256"
  } >"$ZORV_PG_DIR/data/pg_hba.conf"
  echo "zorv $(id -un "${owner:-$(id -un)}") zorv_admin" >"$ZORV_PG_DIR/data/pg_ident.conf"
  # A throwaway server: durability buys nothing here.
  cat >>"$ZORV_PG_DIR/data/postgresql.conf" <<EOF
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
EOF
  local port started=false
  for _ in 1 2 3 4 5; do
    port=$(zorv_pg_free_port) || break
    if "${as[@]}" "$ZORV_PG_BIN/pg_ctl" -D "$ZORV_PG_DIR/data" -w -l "$ZORV_PG_DIR/server.log" \
         -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$ZORV_PG_DIR" start >/dev/null; then
      started=true
      break
    fi
  done
  if [ "$started" != true ]; then cat "$ZORV_PG_DIR/server.log" >&2; return 1; fi
  # The password goes through standard input, never a command line.
  "${as[@]}" "$ZORV_PG_BIN/psql" -q -v ON_ERROR_STOP=1 -h "$ZORV_PG_DIR" -p "$port" -U zorv_admin -d postgres \
    <<EOF || return 1
SET password_encryption = 'scram-sha-256';
CREATE ROLE zorv_test LOGIN PASSWORD '$password';
CREATE DATABASE zorv_test OWNER zorv_test;
EOF
  export ZORV_PG="host=127.0.0.1 port=$port dbname=zorv_test user=zorv_test password=$password"
  echo "== PostgreSQL $("$ZORV_PG_BIN/pg_ctl" --version | awk '{print $3}') for the tests on 127.0.0.1:$port"
}

# The password of a key=value connection string ($1), if any, and the string
# without it: a password goes through PGPASSWORD, never a command line.
zorv_pg_password() { sed -nE 's/(^|.*[[:space:]])password=([^[:space:]]+).*/\2/p' <<<"$1"; }
zorv_pg_without_password() { sed -E 's/(^|[[:space:]])password=[^[:space:]]+//' <<<"$1"; }

# Runs psql on the server ZORV_PG names, with psql's further arguments.
zorv_pg_psql() {
  local bin password
  bin=$(zorv_pg_bin) || { echo "psql is not installed" >&2; return 1; }
  password=$(zorv_pg_password "$ZORV_PG")
  env ${password:+PGPASSWORD="$password"} "$bin/psql" -X -q -v ON_ERROR_STOP=1 \
    -d "$(zorv_pg_without_password "$ZORV_PG")" "$@"
}
