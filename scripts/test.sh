#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs the whole test suite.
#   scripts/test.sh [ctest options...]
# Builds in build-test/, a directory of its own with the tests forced on, so a
# demo build (build-demo/) can never switch them off or leave stale test
# binaries behind; ctest fails when it finds no test to run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-test -DZORV_BUILD_TESTS=ON
ctest --test-dir build-test -j "$(nproc)" --output-on-failure --no-tests=error "$@"
