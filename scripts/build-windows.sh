#!/usr/bin/env bash
# Cross-builds the Windows binaries with MinGW-w64 into build-win/:
# bin/orvane-backup.exe, bin/orvane-agentctl.exe and the test programs.
#
# The Windows builds of yaml-cpp, libcurl (static, Schannel, zlib), fmt,
# libdeflate (static) and GoogleTest are made once per machine into a prefix
# outside the repository, named after the versions that go into it, and
# reused while it exists:
#   ${ORVANE_WIN_DEPS_ROOT:-/var/cache/orvane-win-deps}/<versions>
# (under ~/.cache when /var/cache is not writable). yaml-cpp, libcurl, fmt
# and libdeflate are built from Debian's source packages of the versions the
# Linux build uses; GoogleTest from Debian's googletest sources.
#
# Usage: scripts/build-windows.sh      (installs what is missing with apt)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

log() { echo "build-windows: $*" >&2; }

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

packages=(
  cmake ninja-build dpkg-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest
  nlohmann-json3-dev libcli11-dev libfmt-dev libyaml-cpp-dev libcurl4-openssl-dev libdeflate-dev
  make
)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

version() { dpkg-query -W -f='${Version}' "$1"; }
# The source package (name=version) behind an installed Linux library.
source_of() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }
yaml_source=$(source_of libyaml-cpp-dev)
curl_source=$(source_of libcurl4-openssl-dev)
fmt_source=$(source_of libfmt-dev)
deflate_source=$(source_of libdeflate-dev)
# Bump when the way the dependencies are built changes.
recipe=4
key="${yaml_source}_${curl_source}_${fmt_source}_${deflate_source}_googletest=$(version googletest)"
key+="_gcc=$(version g++-mingw-w64-x86-64-posix)_zlib=$(version libz-mingw-w64-dev)_r${recipe}"
key=$(printf '%s' "$key" | tr -c 'A-Za-z0-9._=-' '_')

root=${ORVANE_WIN_DEPS_ROOT:-/var/cache/orvane-win-deps}
if ! mkdir -p "$root" 2>/dev/null || [ ! -w "$root" ]; then
  root=${XDG_CACHE_HOME:-$HOME/.cache}/orvane-win-deps
  mkdir -p "$root"
fi
prefix=$root/$key
toolchain=$repo/cmake/toolchain-mingw64.cmake

# Debian source packages need a deb-src entry: a copy of the machine's
# Debian entry with that one field changed.
ensure_deb_src() {
  if apt-cache showsrc yaml-cpp 2>/dev/null | grep -q '^Package:'; then return; fi
  log "adding a deb-src entry for Debian's source packages"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/orvane-deb-src.sources >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/orvane-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -qq
}

# Runs a build step quietly; its output is shown only when it fails.
quiet() {
  local logfile=$1
  shift
  if ! "$@" >"$logfile" 2>&1; then
    tail -n 40 "$logfile" >&2
    log "failed: $* (log: $logfile)"
    exit 1
  fi
}

# Unpacks Debian's source package NAME=VERSION (the one the installed Linux
# library was built from) into the current folder and prints its folder.
fetch_source() {
  local name=${1%%=*}
  if ! apt-get source -qq --only-source "$1" >fetch-"$name".log 2>&1; then
    log "$1 is not in the archive any more; taking the current $name source"
    quiet fetch-"$name".log apt-get source -qq --only-source "$name"
  fi
  find . -maxdepth 1 -type d -name "$name-*" | head -n 1
}

configure_dep() {
  local name=$1 src=$2
  shift 2
  quiet "$work/$name-configure.log" cmake -S "$src" -B "$work/$name-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" "$@"
}

build_dep() {
  local started=$SECONDS
  quiet "$work/$1-build.log" cmake --build "$work/$1-build" -j"$(nproc)"
  quiet "$work/$1-install.log" cmake --install "$work/$1-build"
  log "$1 built in $((SECONDS - started)) s"
}

# libdeflate up to 1.14 builds with its own Makefile, which knows MinGW by
# the compiler's target: only the static library (libdeflatestatic.lib), put
# into the prefix under the name the linker looks for. Later versions come
# with a CMake build.
build_libdeflate() {
  local src=$1
  if [ -f "$src/CMakeLists.txt" ]; then
    configure_dep libdeflate "$src" -DLIBDEFLATE_BUILD_SHARED_LIB=OFF -DLIBDEFLATE_BUILD_GZIP=OFF
    build_dep libdeflate
    return
  fi
  local started=$SECONDS
  quiet "$work/libdeflate-build.log" make -C "$src" -j"$(nproc)" \
    CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar DISABLE_SHARED=1 libdeflatestatic.lib
  install -d "$prefix/include" "$prefix/lib"
  install -m644 "$src/libdeflate.h" "$prefix/include/libdeflate.h"
  install -m644 "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  log "libdeflate built in $((SECONDS - started)) s"
}

build_deps() {
  ensure_deb_src
  rm -rf "$prefix"
  work=$(mktemp -d "$root/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cd "$work"

  local yaml_src curl_src fmt_src deflate_src started=$SECONDS
  yaml_src=$(fetch_source "$yaml_source")
  curl_src=$(fetch_source "$curl_source")
  fmt_src=$(fetch_source "$fmt_source")
  deflate_src=$(fetch_source "$deflate_source")
  log "sources fetched in $((SECONDS - started)) s"

  # libcurl's configure step runs its checks one at a time for a minute or
  # two: known results are given where they apply, and it runs beside the
  # other builds. HTTP and HTTPS only, TLS through Schannel, nothing else
  # optional; one unity build.
  local curl_checks=()
  if [[ $curl_source == curl=7.88.1-* && $(version mingw-w64-x86-64-dev) == 10.0.0-3 &&
    $(version g++-mingw-w64-x86-64-posix) == 12.2.0-* ]]; then
    curl_checks=(-C "$repo/cmake/curl-mingw-checks.cmake")
  fi
  log "libcurl (static, Schannel, zlib), yaml-cpp, fmt, libdeflate, GoogleTest:" \
    "$curl_source $yaml_source $fmt_source $deflate_source"
  configure_dep curl "$curl_src" "${curl_checks[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF -DCMAKE_UNITY_BUILD=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_GSSAPI=OFF \
    -DENABLE_UNIX_SOCKETS=OFF &
  local curl_configure=$!

  configure_dep googletest /usr/src/googletest -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
  build_dep googletest
  configure_dep yaml-cpp "$yaml_src" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  build_dep yaml-cpp
  # A compiled fmt: header-only fmt costs every file that includes it.
  configure_dep fmt "$fmt_src" -DFMT_TEST=OFF -DFMT_DOC=OFF -DBUILD_SHARED_LIBS=OFF
  build_dep fmt
  build_libdeflate "$deflate_src"
  started=$SECONDS
  wait "$curl_configure"
  log "libcurl configured (waited $((SECONDS - started)) s)"
  build_dep curl

  echo "$key" >"$prefix/.complete"
  cd "$repo"
  rm -rf "$work"
  trap - EXIT
}

if [ ! -f "$prefix/.complete" ]; then
  # One build per machine at a time; whoever waited finds it done.
  exec 9>"$root/.lock"
  flock 9
  if [ ! -f "$prefix/.complete" ]; then
    started=$SECONDS
    log "building the Windows dependencies into $prefix"
    build_deps
    log "dependencies ready in $((SECONDS - started)) s"
  fi
  exec 9>&-
fi

# A build folder configured against another prefix keeps that prefix's
# package folders in its cache: start that cache afresh.
if [ -f build-win/CMakeCache.txt ] &&
  ! grep -qxF "CMAKE_PREFIX_PATH:UNINITIALIZED=$prefix" build-win/CMakeCache.txt; then
  rm -f build-win/CMakeCache.txt
fi
# -O2: GCC 12's -O3 inlining gives false -Wrestrict warnings in std::string.
# Unity (batched) compilation takes about half the CPU time of one file at a
# time; the test programs' own code at -O1 about half of theirs again.
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DORVANE_WERROR=ON -DCMAKE_UNITY_BUILD=ON \
  -DORVANE_TEST_OPTIMIZE=-O1 >/dev/null
started=$SECONDS
cmake --build build-win -j"$(nproc)"
log "cross-build took $((SECONDS - started)) s"
