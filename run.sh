#!/usr/bin/env bash
# Installs what is missing, builds, creates the demo catalog when there is none, and starts
# Вещарь on it. The program looks for its catalog in "..\DB", the directory DB beside its
# working directory: the demo catalog is demo/DB and the program starts in demo/work.
# Arguments are passed on to the program (e.g. --catalog DIR for another catalog).
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"

program=$PWD/build/release/app/veshchar
if [ ! -f demo/DB/TipPredmeta.DAT ]; then
  "$program" --create-catalog demo/DB --demo
fi
mkdir -p demo/work
cd demo/work
exec "$program" "$@"
