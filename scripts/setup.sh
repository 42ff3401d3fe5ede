#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# scripts/setup.sh fuzz: also clang and libFuzzer (scripts/fuzz.sh).
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git
  libexpected-dev libcurl4-openssl-dev libssl-dev libspng-dev libicu-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libsimdjson-dev
  python3 python3-pil openssl curl xvfb xauth xdotool x11-utils imagemagick dbus-x11 liblnk-utils
  libglib2.0-bin desktop-file-utils
  clang-tidy
  iproute2 util-linux
  # Windows build: the mingw-w64 -posix compilers (their thread model has std::mutex), windres,
  # Wine to run the result, the brotli tool for the built-in page, the GoogleTest sources the cross build compiles for itself, and what
  # scripts/cross_deps.sh needs to build the libraries from Debian's source packages.
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64 googletest brotli
  dpkg-dev patch autoconf automake libtool make perl bzip2 xz-utils icu-devtools
)
if [ "${1:-}" = fuzz ]; then
  PKGS+=(clang-14 libclang-rt-14-dev)
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi
