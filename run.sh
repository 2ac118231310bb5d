#!/usr/bin/env bash
# Installs what is missing, builds into build/ and starts Orvid.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
orvid_install_packages
orvid_build build
exec ./build/src/orvid "$@"
