#!/usr/bin/env bash
# Shared set-up of run.sh and test.sh: installs the Debian packages that are
# missing (after one apt-get update), then configures and builds into build/.
set -euo pipefail

ORVID_PACKAGES=(
  cmake ninja-build ccache g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpcre2-dev zlib1g-dev liblzma-dev libcurl4-openssl-dev nlohmann-json3-dev libicu-dev
  qt6-base-dev qt6-svg-dev
  ffmpeg xz-utils python3
  clang libclang-rt-14-dev
  libavutil-dev
)

orvid_install_packages() {
  local missing=()
  local p
  for p in "${ORVID_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  echo "Installing missing packages: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# ORVID_JOBS caps the parallel jobs (several builds sharing one machine).
orvid_jobs() {
  echo "${ORVID_JOBS:-$(nproc 2>/dev/null || echo 2)}"
}

# orvid_build DIR [cmake options...]
orvid_build() {
  local dir=$1
  shift
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  # Paths relative to the checkout, so that clones and worktrees share hits.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(orvid_jobs)"
}

# Reference peers of the hash tests (RIPEMD-128 and HAVAL through PHP's hash(),
# CRC models through crcmod) and libcrypto for the hash benchmark.
ORVID_PACKAGES+=(php8.2-cli python3-crcmod libssl-dev)

# Reference of the log benchmark (bench/log_commit.cpp) only.
ORVID_PACKAGES+=(libspdlog-dev)

# Country flags of the language lists and the task information window
# (public domain; the program runs without them), and a font that holds the
# speed signs of the encoder lists.
ORVID_PACKAGES+=(iso-flags-svg fonts-noto-color-emoji)

# A user's exFAT drive served through FUSE in the drive tests (an image made
# by mkfs.exfat, mounted by mount.exfat-fuse).
ORVID_PACKAGES+=(exfatprogs exfat-fuse)

# ICU's own collator through Python, the peer of the name-order tests.
ORVID_PACKAGES+=(python3-icu)
