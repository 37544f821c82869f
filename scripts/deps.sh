#!/usr/bin/env bash
# Fetches the protobuf and abseil Debian source packages and cross-builds them for
# x86_64-w64-mingw32 into a cache outside the clone. A cache whose stamp matches the
# pinned versions is reused as it is.
#
#   scripts/deps.sh            prints the install prefix on its last line
#   KESTREL_DEPS_CACHE=DIR     overrides the cache root (default ~/.cache/kestrel-deps)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
PROTOBUF_VERSION=3.21.12
ABSEIL_VERSION=20220623
CXX_STD=20
cache_root="${KESTREL_DEPS_CACHE:-$HOME/.cache/kestrel-deps}"
key="protobuf-${PROTOBUF_VERSION}_abseil-${ABSEIL_VERSION}_cxx${CXX_STD}"
prefix="$cache_root/$key/install"
stamp="$cache_root/$key/stamp"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
  echo "$prefix"
  exit 0
fi
work="$cache_root/$key/work"
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/sources" "$prefix"
# A private deb-src list: the machine's apt sources are left untouched.
suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
cat > "$work/apt/sources/kestrel-src.list" <<SRC
deb-src http://deb.debian.org/debian ${suite} main
deb-src http://deb.debian.org/debian-security ${suite}-security main
deb-src http://deb.debian.org/debian ${suite}-updates main
SRC
aptopts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt/sources"
         -o "Dir::State::Lists=$work/apt/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
apt-get "${aptopts[@]}" update -qq >&2
(cd "$work" && apt-get "${aptopts[@]}" source --download-only -qq "protobuf=${PROTOBUF_VERSION}*" >&2 \
   || apt-get "${aptopts[@]}" source --download-only -qq protobuf >&2)
(cd "$work" && apt-get "${aptopts[@]}" source --download-only -qq abseil >&2)
cd "$work"
for dsc in protobuf_*.dsc abseil_*.dsc; do dpkg-source --no-check -x "$dsc" >&2; done
pb_src="$(ls -d protobuf-${PROTOBUF_VERSION}* | head -n1)"
absl_src="$(ls -d abseil-${ABSEIL_VERSION}* | head -n1)"
jobs="$(nproc)"
tc="$here/cmake/mingw-w64-x86_64.cmake"
cmake -S "$absl_src" -B build-absl -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
  -DCMAKE_CROSSCOMPILING_EMULATOR= -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_CXX_STANDARD=${CXX_STD} -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_TESTING=OFF >&2
cmake --build build-absl -j "$jobs" >&2
cmake --install build-absl >&2
pb_cmake="$pb_src"; [ -f "$pb_src/CMakeLists.txt" ] || pb_cmake="$pb_src/cmake"
cmake -S "$pb_cmake" -B build-protobuf -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
  -DCMAKE_CROSSCOMPILING_EMULATOR= -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_CXX_STANDARD=${CXX_STD} -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
  -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF >&2
cmake --build build-protobuf -j "$jobs" --target libprotobuf-lite >&2
# Install only what the lite runtime needs: its archive and the headers.
mkdir -p "$prefix/lib" "$prefix/include"
cp build-protobuf/libprotobuf-lite.a "$prefix/lib/"
(cd "$pb_src/src" && find google \( -name "*.h" -o -name "*.inc" \) -exec cp --parents {} "$prefix/include/" \;)
rm -rf "$work"
mkdir -p "$(dirname "$stamp")"
echo "$key" > "$stamp"
echo "$prefix"
