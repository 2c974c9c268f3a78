#!/usr/bin/env bash
# Installs every Debian package the build, tests and benchmarks need. Idempotent.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config
  libtorch-dev libopenblas0-openmp libblas-dev
  libsndfile1-dev libsoxr-dev libfftw3-dev libkissfft-dev libeigen3-dev
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
  libicu-dev libcld2-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  sox espeak-ng socat sentencepiece
  python3
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
