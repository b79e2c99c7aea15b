#!/usr/bin/env bash
# Sets up the machine, builds Quillfen and starts it. Its configuration and backups live in the
# folder it runs in: run/ in this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
mkdir -p run
cd run
echo "Starting the back end on loopback; open the address below to use it."
exec ../build/quillfen-bridge --ui ../ui/dist "$@"
