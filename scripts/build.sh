#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds into DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
# The demo's and the tests' build directories compile the same library with
# the same flags: let the compiler cache hand one directory's objects to the
# other (by default it keys objects built with debug information by their
# directory too). Debug information still names every source by its full path.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
