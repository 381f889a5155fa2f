#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF
exec build/bin/demo "$@"
