#!/usr/bin/env bash
# Sets up a fresh machine with what the demo needs (scripts/setup.sh demo:
# no server, no test or benchmark libraries), builds and runs the demo.
#   scripts/demo.sh [--db PATH]
# Builds in build-demo/, apart from the test build (build-test/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
scripts/build.sh build-demo -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF
exec build-demo/bin/demo "$@"
