#!/usr/bin/env bash
# Fails when an include under src/ reaches up a layer (run early by CI):
# - a library includes a later one: zorvcommon -> zorvmeta -> zorvdb -> zorv
#   -> zorvsql -> the drivers (zorvsqlite, zorvpg; a driver includes no
#   other driver);
# - inside zorv, the statement-feature interfaces (feature/) include nothing
#   else of zorv, the mapping (types/) nothing of db/ or cache/, and the
#   caches (cache/) nothing of db/ (the cached connection sits above them);
# - inside cache/, a folder includes only itself and the folders below it:
#   strategy/ (the strategies and their vocabulary), then interface/ (what
#   every cache is), then holds/ (the holds both cache kinds keep) and
#   composition/ (selectors, the composed cache, the keeper), then void/ and
#   policy/ (the core and its parts), then arc/ and lru/, then the forms the
#   library provides (cache/ itself).
#   scripts/checkLayers.sh [SOURCE_ROOT]   (default: this checkout's src/)
set -euo pipefail
cd "$(dirname "$0")/.."
src=${1:-src}

grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$src" |
  awk -v src="$src" '
    BEGIN {
      n = split("zorvcommon zorvmeta zorvdb zorv zorvsql zorvsqlite", names, " ")
      for (i = 1; i <= n; i++) level[names[i]] = i
      level["zorvpg"] = level["zorvsqlite"]
      # What each folder of cache/ may include besides itself.
      below["strategy"] = ""
      below["interface"] = " strategy "
      below["holds"] = " strategy interface "
      below["composition"] = " strategy interface "
      below["void"] = " strategy interface holds "
      below["policy"] = " strategy interface holds "
      below["arc"] = " strategy interface holds policy "
      below["lru"] = " strategy interface holds policy "
      bad = 0
    }
    {
      colon = index($0, ":"); file = substr($0, 1, colon - 1)
      rest = substr($0, colon + 1); line = substr(rest, 1, index(rest, ":") - 1)
      match($0, /"[^"]+"/); inc = substr($0, RSTART + 1, RLENGTH - 2)
      path = substr(file, length(src) + 2)
      split(path, p, "/"); split(inc, q, "/")
      from = p[1]; to = q[1]
      if (!(from in level) || !(to in level)) next
      why = ""
      if (level[to] > level[from]) why = "a later library"
      else if (level[to] == level[from] && to != from) why = "another driver"
      else if (from == "zorv" && to == "zorv") {
        part = p[2]; target = (q[3] == "" ? "" : q[2])
        if (part == "feature" && target != "feature") why = "more of zorv than the feature interfaces"
        else if (part == "types" && (target == "db" || target == "cache")) why = target "/ from the mapping"
        else if (part == "cache" && target == "db") why = "db/ from the caches"
        else if (part == "cache" && target == "cache") {
          # cache/<folder>/<file>: files of cache/ itself may include any folder.
          from_f = (p[4] == "" ? "" : p[3]); to_f = (q[4] == "" ? "" : q[3])
          if (from_f != "" && from_f != to_f && index(below[from_f], " " to_f " ") == 0)
            why = "cache/" to_f "/ from cache/" from_f "/"
        }
      }
      if (why != "") { printf "checkLayers: %s:%s includes %s (%s)\n", file, line, inc, why; bad = 1 }
    }
    END { exit bad }' ||
  { echo "checkLayers: an include reaches up a layer (docs/architecture.md)" >&2; exit 1; }
echo "checkLayers: every include stays in its layer"
