#!/bin/bash
# Installs what is missing and builds vorta (release) into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORTA_TESTS=OFF -DVORTA_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)"
