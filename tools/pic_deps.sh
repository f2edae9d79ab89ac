#!/usr/bin/env bash
# Builds position-independent static protobuf, Abseil, re2 and TurboJPEG for
# the Python module, which links them into itself (Debian's own archives of
# these four are compiled for executables and cannot go into a shared object). The
# sources are Debian's source packages of exactly the installed -dev
# versions, so the archives match the system headers and the gRPC archives
# built against them. Idempotent: nothing is done while the prefix holds
# archives of the installed versions.
#
#   QUODRA_PIC_DEPS  install prefix (~/.cache/quodra_sdk/pic-deps); archives go to lib/
#   JOBS             parallel compile jobs (all cores)
set -euo pipefail

prefix=${QUODRA_PIC_DEPS:-$HOME/.cache/quodra_sdk/pic-deps}
jobs=${JOBS:-$(nproc)}
# (source package, the -dev package whose version it must match)
packages=(abseil:libabsl-dev re2:libre2-dev protobuf:libprotobuf-dev libjpeg-turbo:libturbojpeg0-dev)

want=$(for p in "${packages[@]}"; do dpkg-query -W -f='${source:Package} ${source:Version}\n' "${p#*:}"; done)
current() { [ -f "$prefix/versions.txt" ] && [ "$(cat "$prefix/versions.txt")" == "$want" ]; }
current && exit 0
# Checkouts on one machine share the prefix: one builds, the others wait.
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
current && exit 0
echo "pic_deps: building position-independent protobuf, Abseil, re2 and TurboJPEG into $prefix"

work="$prefix.work"
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$prefix/lib"
trap 'rm -rf "$work"' EXIT

# The system's package sources, asked for source packages too, in a list
# of our own: the machine's apt configuration is left as it is.
src_list="$work/sources.list"
: > "$src_list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^deb \(.*\)$/deb-src \1/p' "$f" >> "$src_list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk -v RS= -v ORS='\n\n' '/Types:[^\n]*deb( |\n|$)/' "$f" | sed 's/^Types:.*/Types: deb-src/' \
    > "$work/apt/$(basename "$f")"
done
# Runs a command with the lines of its error output matching $1 left out.
without() { local pattern=$1; shift; "$@" 2> >(grep -v -e "$pattern" >&2 || true); }
apt_opts=(-o "Dir::Etc::sourcelist=$src_list" -o "Dir::Etc::sourceparts=$work/apt"
          -o "Dir::State::Lists=$work/apt/lists" -o "Debug::NoLocking=1")
without unsandboxed apt-get "${apt_opts[@]}" update -qq
cd "$work"
for p in "${packages[@]}"; do
  version=$(dpkg-query -W -f='${source:Version}' "${p#*:}")
  without unsandboxed apt-get "${apt_opts[@]}" source -qq --download-only "${p%%:*}=$version"
  # apt checked the files against the archive's signed index; dpkg-source's
  # own signature check (without Debian's keyring) only warns.
  without "^gpgv:" dpkg-source -q -x "${p%%:*}_${version#*:}.dsc" "src-${p%%:*}" >/dev/null
done

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
build() {  # build <name> <cmake options...>
  local name=$1; shift
  # -O2 as Debian builds them (Release's -O3 compiles markedly slower).
  CFLAGS="-O2 -DNDEBUG" CXXFLAGS="-O2 -DNDEBUG" cmake -S "src-$name" -B "build-$name" -G Ninja \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -Wno-author -Wno-deprecated "${launcher[@]}" "$@" >/dev/null
}

# Abseil as Debian builds it (C++17, its inline namespace from the patched options.h).
# Only the libraries the installed gRPC links (our own code uses a few of the
# same) and what they need: about a quarter of Abseil's compile is left out.
build abseil -DCMAKE_CXX_STANDARD=17 -DBUILD_TESTING=OFF -DABSL_PROPAGATE_CXX_STD=ON
absl_archives=$(pkg-config --static --libs-only-l grpc++ | tr ' ' '\n' | sed -n 's/^-l\(absl_.*\)$/lib\1.a/p' | sort -u)
# shellcheck disable=SC2086  # one archive per word
cmake --build build-abseil -j "$jobs" ${absl_archives:+--target $absl_archives} >/dev/null
find build-abseil -name 'libabsl_*.a' -exec cp {} "$prefix/lib/" \;

# re2: Debian's source leaves out the generated Unicode tables; they are made
# as Debian makes them, from the unicode-data package.
(cd src-re2 && perl re2/make_perl_groups.pl > re2/perl_groups.cc &&
  python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc &&
  python3 re2/make_unicode_groups.py > re2/unicode_groups.cc)
build re2 -DRE2_BUILD_TESTING=OFF
cmake --build build-re2 -j "$jobs" --target re2 >/dev/null
cp build-re2/libre2.a "$prefix/lib/"

build protobuf -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF
cmake --build build-protobuf -j "$jobs" --target libprotobuf >/dev/null
cp build-protobuf/libprotobuf.a "$prefix/lib/"

# TurboJPEG with its SIMD code, as Debian builds it on this architecture.
build libjpeg-turbo -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_JAVA=0
cmake --build build-libjpeg-turbo -j "$jobs" --target turbojpeg-static >/dev/null
cp build-libjpeg-turbo/libturbojpeg.a "$prefix/lib/"

echo "$want" > "$prefix/versions.txt"
echo "pic_deps: done"
