#!/usr/bin/env bash
# Installs what is missing, builds, creates a sample item table with a few items when none
# exists, and shows it with the korvel tool (the program's windows come later).
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"

korvel=build/release/tools/korvel
sample=sample
if [ ! -f "$sample/PREDMETY.DAT" ]; then
  mkdir -p "$sample"
  "$korvel" sample "$sample"
  "$korvel" import "$sample" PREDMETY scripts/sample-items.csv
fi
"$korvel" info "$sample/PREDMETY.DAT"
"$korvel" verify --deep "$sample" PREDMETY
echo
"$korvel" dump --index NumTipPredm_Index "$sample" PREDMETY
