#!/usr/bin/env bash
# Installs what a fresh machine lacks: Debian packages for the C++ build and a
# virtual environment (.venv) with the Python test tools. Idempotent: a second
# run installs nothing.
#   --no-pic-deps  leave tools/pic_deps.sh to the caller (make test runs it
#                  alongside the first build; the Python module's install
#                  waits for it)
set -euo pipefail
pic_deps=1
[ "${1:-}" != --no-pic-deps ] || pic_deps=0
cd "$(dirname "$0")/.."

debs=(
  build-essential g++ ninja-build pkg-config cmake ccache
  libprotobuf-dev protobuf-compiler
  libgrpc++-dev protobuf-compiler-grpc
  libabsl-dev libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev zlib1g-dev libturbojpeg0-dev
  libssl-dev libc-ares-dev libre2-dev
  dpkg-dev nasm unicode-data
  python3-venv
  openssl ca-certificates
)

missing=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Some images ship cmake only inside a Python environment; the build needs it on PATH.
command -v cmake >/dev/null || { echo "bootstrap: cmake not found" >&2; exit 1; }

# The static libraries the Python module links that Debian ships only for executables.
[ "$pic_deps" -eq 0 ] || bash tools/pic_deps.sh

py=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  echo "bootstrap: creating .venv"
  "$py" -m venv .venv
fi
req=tools/requirements-dev.txt
stamp=.venv/.requirements.sha256
want=$(sha256sum "$req" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "bootstrap: installing Python test tools"
  .venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
  .venv/bin/python -m pip install -q --disable-pip-version-check -r "$req"
  echo "$want" > "$stamp"
fi
