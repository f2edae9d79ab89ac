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

# Another package manager may hold Debian's package locks (the automatic
# upgrades after boot, a second checkout's set-up): apt-get waits for them,
# up to QUODRA_APT_LOCK_WAIT seconds in all, instead of failing at once.
lock_wait=${QUODRA_APT_LOCK_WAIT:-300}
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# Prints "N (name)" of a process holding one of apt_locks, as /proc/locks
# shows it (readable without root); fails when none is held.
lock_holder() {
  local f dev ino id pid
  for f in "${apt_locks[@]}"; do
    [ -e "$f" ] || continue
    read -r dev ino < <(stat -c '%d %i' "$f")
    # /proc/locks names a file by major:minor:inode, the first two in hex.
    id=$(printf '%02x:%02x:%d' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$ino")
    pid=$(awk -v id="$id" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks)
    if [ -n "$pid" ]; then
      echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo "name unknown"))"
      return 0
    fi
  done
  return 1
}

# apt-get once no process holds the locks. apt-get update fails at once on a
# held lock whatever it is told, so the wait is ours; apt-get itself waits
# out what is left of the time for a dpkg lock taken in between.
apt_get() {
  local holder deadline=$((SECONDS + lock_wait))
  if holder=$(lock_holder); then
    echo "bootstrap: waiting for the Debian package lock held by process $holder ... up to $lock_wait s"
    while holder=$(lock_holder); do
      if [ "$SECONDS" -ge "$deadline" ]; then
        echo "bootstrap: the Debian package lock is still held by process $holder after $lock_wait s;" \
          "run this again once that process is done" >&2
        return 100
      fi
      sleep 2
    done
  fi
  local left=$((deadline - SECONDS))
  $SUDO apt-get -o DPkg::Lock::Timeout=$((left > 0 ? left : 0)) "$@"
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  apt_get update -qq
  DEBIAN_FRONTEND=noninteractive apt_get install -y -qq --no-install-recommends "${missing[@]}"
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
