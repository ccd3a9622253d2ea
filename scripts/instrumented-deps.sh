#!/usr/bin/env bash
# Builds instrumented copies of the remote transport's stack (Abseil and gRPC) for a sanitized
# build, from Debian's own sources of the installed versions, and puts their libraries in
# <prefix>/lib. `make test-tsan` uses them: ThreadSanitizer sees only the synchronisation of
# instrumented code, and gRPC hands every call between its threads through Abseil's mutexes and
# atomics of its own; Debian's uninstrumented copies leave it hundreds of false reports.
#
# The sources come through apt with a private source list, so apt checks them against Debian's
# signed archive index (nothing of the system's apt configuration changes). Same versions and
# the same patches as the installed packages, so the libraries are drop-in replacements: the
# sanitized programs compile against the system's headers and load these at run time.
#
# Usage: instrumented-deps.sh <prefix> <sanitizer list>   (e.g. build-tsan/instrumented thread)
# Does nothing when <prefix> already holds a build of the same versions and flags.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <prefix> <sanitizer list>" >&2
  exit 2
fi
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
sanitize=$2
jobs=${JOBS:-$(nproc)}
flags="-fsanitize=$sanitize -fno-omit-frame-pointer -O1 -g0"

source_version() {
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || {
    echo "instrumented-deps: package $1 is not installed (run scripts/install-deps.sh)" >&2
    exit 1
  }
}
abseil_version=$(source_version libabsl-dev)
grpc_version=$(source_version libgrpc-dev)
stamp="abseil=$abseil_version grpc=$grpc_version flags=$flags"
if [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$stamp" ]; then
  exit 0
fi

echo "instrumented-deps: building abseil $abseil_version and grpc $grpc_version ($flags) into $prefix"
rm -rf "$prefix/lib" "$prefix/stamp"
work="$prefix/work"
rm -rf "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" "$work/src"
trap 'rm -rf "$work"' EXIT

# Runs one step with its output kept aside, shown only when it fails.
quietly() {
  if ! "$@" >"$work/step.log" 2>&1; then
    cat "$work/step.log" >&2
    echo "instrumented-deps: failed: $*" >&2
    exit 1
  fi
}

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  for suite in bookworm bookworm-updates; do
    echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main"
  done
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main"
} >"$work/apt/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=$work/apt/parts"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o Debug::NoLocking=1
  -o APT::Sandbox::User=root -qq
)
quietly apt-get "${apt_options[@]}" update
(cd "$work/src" && quietly apt-get "${apt_options[@]}" source "abseil=$abseil_version" "grpc=$grpc_version")
abseil_src=$(find "$work/src" -maxdepth 1 -type d -name 'abseil-*' | head -n 1)
grpc_src=$(find "$work/src" -maxdepth 1 -type d -name 'grpc-*' | head -n 1)

common=(-G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags"
  -DCMAKE_CXX_STANDARD=17 -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
# Abseil as Debian builds it: C++17, static and shared, its inline namespace from Debian's patch.
# The shared build is installed last, so that its package files are the ones gRPC's shared
# libraries link against (with the static ones, each would carry a copy of Abseil).
for shared in OFF ON; do
  quietly cmake -S "$abseil_src" -B "$work/abseil-$shared" "${common[@]}" -DBUILD_SHARED_LIBS=$shared \
    -DCMAKE_INSTALL_PREFIX="$work/abseil-install" -DCMAKE_INSTALL_LIBDIR=lib
  quietly cmake --build "$work/abseil-$shared" -j "$jobs"
  quietly cmake --install "$work/abseil-$shared"
done
mkdir -p "$prefix/lib"
cp -a "$work/abseil-install/lib/"libabsl_* "$prefix/lib/"

# gRPC as Debian builds it, on the packages it is built with (the instrumented Abseil above);
# only the libraries, no code generators. protoc's library is never linked by these targets.
for shared in ON OFF; do
  quietly cmake -S "$grpc_src" -B "$work/grpc-$shared" "${common[@]}" -DBUILD_SHARED_LIBS=$shared \
    -DCMAKE_PREFIX_PATH="$work/abseil-install" \
    -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package \
    -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=package -DgRPC_ZLIB_PROVIDER=package \
    -DgRPC_BACKWARDS_COMPATIBILITY_MODE=OFF -DgRPC_BUILD_TESTS=OFF -DgRPC_BUILD_CODEGEN=OFF \
    -DgRPC_BUILD_GRPC_CPP_PLUGIN=OFF -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF \
    -DProtobuf_PROTOC_LIBRARY=/nonexistent/libprotoc.so
  quietly cmake --build "$work/grpc-$shared" -j "$jobs" --target grpc++ grpc gpr upb address_sorting
  for name in grpc++ grpc gpr upb address_sorting; do
    cp -a "$work/grpc-$shared/lib$name".{so,a}* "$prefix/lib/" 2>/dev/null || true
  done
done
for name in grpc++ grpc gpr upb address_sorting; do
  for kind in a so; do
    if [ ! -e "$prefix/lib/lib$name.$kind" ]; then
      echo "instrumented-deps: lib$name.$kind was not built" >&2
      exit 1
    fi
  done
done
echo "$stamp" >"$prefix/stamp"
