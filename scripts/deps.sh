#!/usr/bin/env bash
# Fetches the protobuf and abseil Debian source packages and cross-builds them for
# x86_64-w64-mingw32 into a cache outside the clone. A cache whose stamp matches the
# pinned versions is reused as it is. Both versions are pinned: when the Debian archive
# does not offer them, the script stops and says so rather than building another one.
#
#   scripts/deps.sh            prints the install prefix on its last line
#   KESTREL_DEPS_CACHE=DIR     overrides the cache root (default ~/.cache/kestrel-deps)
#   KESTREL_DEPS_JOBS=N        parallel compile jobs of the build (default 4)
#
# Several builds may share one cache: the check and the build run under an exclusive
# lock on DIR/KEY.lock, so a second run waits for the first and then reuses its result.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
PROTOBUF_VERSION=3.21.12
ABSEIL_VERSION=20220623
CXX_STD=20
cache_root="${KESTREL_DEPS_CACHE:-$HOME/.cache/kestrel-deps}"
key="protobuf-${PROTOBUF_VERSION}_abseil-${ABSEIL_VERSION}_cxx${CXX_STD}"
prefix="$cache_root/$key/install"
stamp="$cache_root/$key/stamp"
cache_ready() { [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; }
if cache_ready; then
  echo "$prefix"
  exit 0
fi
mkdir -p "$cache_root"
lock="$cache_root/$key.lock"
exec 9>"$lock"
if ! flock -n 9; then
  echo "deps.sh: another build of the dependencies holds $lock; waiting for it" >&2
  flock 9
fi
# Whoever held the lock may have finished the build meanwhile.
if cache_ready; then
  echo "deps.sh: reusing the dependencies another run built in $cache_root/$key" >&2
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
# The exact source version of PACKAGE whose upstream part starts with WANTED, or
# nothing when the archive has none.
source_version() {
  apt-cache "${aptopts[@]}" showsrc "$1" 2>/dev/null |
    sed -n 's/^Version: //p' | grep -E "^([0-9]+:)?${2//./\\.}([.~+-]|\$)" | sort -V | tail -n 1 || true
}
pb_version="$(source_version protobuf "$PROTOBUF_VERSION")"
absl_version="$(source_version abseil "$ABSEIL_VERSION")"
if [ -z "$pb_version" ] || [ -z "$absl_version" ]; then
  echo "deps.sh: the Debian archive ($suite) does not offer the pinned source versions:" >&2
  [ -n "$pb_version" ] || echo "  protobuf ${PROTOBUF_VERSION} (offered: $(apt-cache "${aptopts[@]}" showsrc protobuf 2>/dev/null | sed -n 's/^Version: //p' | sort -u | tr '\n' ' '))" >&2
  [ -n "$absl_version" ] || echo "  abseil ${ABSEIL_VERSION} (offered: $(apt-cache "${aptopts[@]}" showsrc abseil 2>/dev/null | sed -n 's/^Version: //p' | sort -u | tr '\n' ' '))" >&2
  echo "deps.sh: the build needs exactly these versions; nothing was built" >&2
  rm -rf "$work" "$prefix"
  exit 1
fi
echo "deps.sh: building protobuf $pb_version and abseil $absl_version" >&2
(cd "$work" && apt-get "${aptopts[@]}" source --download-only -qq "protobuf=$pb_version" >&2)
(cd "$work" && apt-get "${aptopts[@]}" source --download-only -qq "abseil=$absl_version" >&2)
cd "$work"
for dsc in protobuf_*.dsc abseil_*.dsc; do dpkg-source --no-check -x "$dsc" >&2; done
pb_src="$(ls -d protobuf-${PROTOBUF_VERSION}* | head -n1)"
absl_src="$(ls -d abseil-${ABSEIL_VERSION}* | head -n1)"
# Four jobs by default: the machine is shared with other builds.
jobs="${KESTREL_DEPS_JOBS:-4}"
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
echo "$key" > "$stamp.tmp"
mv "$stamp.tmp" "$stamp"
echo "$prefix"
