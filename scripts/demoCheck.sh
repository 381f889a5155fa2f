#!/usr/bin/env bash
# Checks that the demo never destroys data (run by CI after scripts/demo.sh):
# two runs on one file keep a table of the user's and the second run finds
# what the first left; the default run leaves no file behind. With ZORV_PG
# set (a libpq connection string; CI starts a throwaway server) the same on
# PostgreSQL, in a schema of its own dropped at the end, and the password of
# the connection string appears nowhere in what the demo prints.
#   scripts/demoCheck.sh DEMO_BINARY
set -euo pipefail
demo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

TMPDIR=$work "$demo" >/dev/null
if [ -n "$(ls -A "$work")" ]; then
  echo "demoCheck: the default run left files behind: $(ls "$work")" >&2
  exit 1
fi

db=$work/shop.db
sqlite3 "$db" "CREATE TABLE mine (x INTEGER); INSERT INTO mine VALUES (42);"
"$demo" --db "$db" >"$work/first.txt"
"$demo" --db "$db" >"$work/second.txt"
grep -q "left by earlier runs: 2 customers, 2 products, 0 orders" "$work/second.txt" || {
  echo "demoCheck: the second run did not find the first run's objects" >&2
  cat "$work/second.txt" >&2
  exit 1
}
[ "$(sqlite3 "$db" "SELECT x FROM mine")" = 42 ] || { echo "demoCheck: the user's table was changed" >&2; exit 1; }
echo "demoCheck: two runs on one file kept the user's table and the first run's objects"

if [ -z "${ZORV_PG:-}" ]; then
  if [ "${CI:-}" = true ]; then echo "demoCheck: ZORV_PG is not set: the PostgreSQL runs cannot be checked" >&2; exit 1; fi
  echo "demoCheck: ZORV_PG not set, the PostgreSQL runs are skipped"
  exit 0
fi
source "$(dirname "$0")/pgserver.sh"
schema=zorv_demo_check_$$
trap 'zorv_pg_psql -c "DROP SCHEMA IF EXISTS $schema CASCADE" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
zorv_pg_psql -c "CREATE SCHEMA $schema; CREATE TABLE $schema.mine (x INTEGER); INSERT INTO $schema.mine VALUES (42);"
inSchema="options='-c search_path=$schema'"
# The first run gets the password inside its connection string (as a user
# may give it): it must appear nowhere in what the demo prints.
password=$(zorv_pg_password "$ZORV_PG")
"$demo" --pg "$ZORV_PG $inSchema" >"$work/pg-first.txt" 2>&1 || { cat "$work/pg-first.txt" >&2; exit 1; }
if [ -n "$password" ] && grep -qF -- "$password" "$work/pg-first.txt"; then
  echo "demoCheck: the demo printed the connection string's password" >&2
  exit 1
fi
# The second run takes the password from the environment, as recommended.
withoutPassword=$(zorv_pg_without_password "$ZORV_PG")
env ${password:+PGPASSWORD="$password"} "$demo" --pg "$withoutPassword $inSchema" >"$work/pg-second.txt" 2>&1 || {
  cat "$work/pg-second.txt" >&2
  exit 1
}
grep -q "left by earlier runs: 2 customers, 2 products, 0 orders" "$work/pg-second.txt" || {
  echo "demoCheck: the second PostgreSQL run did not find the first run's objects" >&2
  cat "$work/pg-second.txt" >&2
  exit 1
}
[ "$(zorv_pg_psql -At -c "SELECT x FROM $schema.mine")" = 42 ] || {
  echo "demoCheck: the user's table on PostgreSQL was changed" >&2
  exit 1
}
echo "demoCheck: two runs on PostgreSQL kept the user's table and the first run's objects, and printed no password"
