#!/usr/bin/env bash
# Clang's thread-safety analysis over the library's sources, as an error:
#   scripts/threadSafetyCheck.sh [build-dir]
# The lock annotations (src/zorvcommon/threadSafety.h) say which lock guards
# each shared field and which locks a function needs, takes or gives back;
# this check refuses a source that reads a guarded field without its lock.
# Syntax only (no code generation) and the libraries only (not the tests):
# it costs a fraction of a build.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-tsa}
cxx=${ZORV_CLANGXX:-clang++}
command -v "$cxx" >/dev/null || { echo "threadSafetyCheck: $cxx not found (scripts/setup.sh test installs clang)" >&2; exit 2; }
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_COMPILER_LAUNCHER= \
  -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF -DZORV_BUILD_EXAMPLES=OFF -DZORV_INSTALL=OFF >/dev/null
# Every library source's own compile command, with the analysis as an error
# and without its output.
python3 - "$dir/compile_commands.json" "$PWD/src/" >"$dir/threadSafety.commands" <<'PY'
import json, shlex, sys
root = sys.argv[2]
for e in json.load(open(sys.argv[1])):
    if not e["file"].startswith(root):
        continue
    args = shlex.split(e["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        out.append(a)
    # The analysis alone: the other warnings are the g++ build's.
    out += ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror"]
    print("cd " + shlex.quote(e["directory"]) + " && " + " ".join(shlex.quote(a) for a in out))
PY
count=$(wc -l <"$dir/threadSafety.commands")
[ "$count" -gt 0 ] || { echo "threadSafetyCheck: no library source found" >&2; exit 1; }
# One failure stops the check with its diagnostics.
tr '\n' '\0' <"$dir/threadSafety.commands" | xargs -0 -P "$(nproc)" -n 1 bash -c
# The check itself must still see a fault: a guarded field read without its
# lock is refused (annotations that expand to nothing would pass it).
planted=$(printf '%s\n' '#include "zorvcommon/lockGuard.h"' '#include "zorvcommon/mutex.h"' \
  'struct Planted { zorv::Mutex m; int n ZORV_GUARDED_BY(m) = 0; int read() { return n; } };' |
  "$cxx" -std=c++17 -Isrc -x c++ - -fsyntax-only -Wthread-safety -Werror 2>&1 || true)
if ! grep -q "requires holding mutex 'm'" <<<"$planted"; then
  echo "threadSafetyCheck: a guarded field read without its lock went unnoticed:" >&2
  echo "$planted" >&2
  exit 1
fi
# The core's lock guards stand for the locks they take: work that needs
# listLock is accepted under its guard and refused once the guard has let
# it go.
guarded() {
  printf '%s\n' '#include "zorv/cache/policy/coreLocks.h"' 'long need(zorv::CoreLocks& l) ZORV_REQUIRES(l.listLock);' "$1" |
    "$cxx" -std=c++17 -Isrc -I"$dir/src" -x c++ - -fsyntax-only -Wthread-safety -Werror 2>&1 || true
}
inside=$(guarded 'long inside(zorv::CoreLocks& l) { zorv::CoreLocks::ListLock g(l); g.unlock(); g.lock(); return need(l); }')
after=$(guarded 'long after(zorv::CoreLocks& l) { { zorv::CoreLocks::ListLock g(l); } return need(l); }')
if [ -n "$inside" ] || ! grep -q "requires holding mutex 'l.listLock'" <<<"$after"; then
  echo "threadSafetyCheck: the core's lock guards do not stand for listLock:" >&2
  echo "$inside$after" >&2
  exit 1
fi
echo "threadSafetyCheck: $count sources, no thread-safety finding (a planted one is found)"
