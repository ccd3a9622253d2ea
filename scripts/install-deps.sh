#!/usr/bin/env bash
# Installs the Debian 12 packages one command of the Makefile needs:
#   install-deps.sh run    building and running the program (`make run`, the default)
#   install-deps.sh test   that, and what the tests build on and run beside (`make test`)
#   install-deps.sh bench  that, and the benchmarks' libraries and peers (`make bench`)
# Idempotent: when every package is already present it does nothing. A package that ships a
# service (nginx, a benchmark peer) is installed without starting it and left disabled, so that
# nothing listens on a port afterwards.
set -euo pipefail

MODE="${1:-run}"
SCRIPT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
# The root of the file system the script works on: always "/", but for its tests, which give it
# a private folder (with a fake apt-get and services inside it).
ROOT="${VELLUMO_INSTALL_DEPS_ROOT:-}"

RUN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache python3 curl
  # async runtime, HTTP, WebSocket
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev
  # data formats
  nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev
  # crypto and hashing
  libssl-dev libsodium-dev librust-blake3-dev libxxhash-dev
  # compression and archives
  libzstd-dev liblz4-dev libbz2-dev zlib1g-dev libarchive-dev libzip-dev
  # RPC and QUIC (the desktop program links the static archives of gRPC and of what it is built on)
  libgrpc++-dev libgrpc-dev libabsl-dev libre2-dev libc-ares-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # text, images, documents (legacy workbooks, encoding detection)
  libpcre2-dev libpng-dev libjpeg62-turbo-dev libpoppler-cpp-dev libgumbo-dev libexpat1-dev
  libicu-dev libfreexl-dev libuchardet-dev
  # logging, allocator, io_uring, credential store
  libspdlog-dev libfmt-dev libmimalloc-dev liburing-dev libsecret-1-dev
  # desktop shell; the desktop's opener for folders and addresses (xdg-open)
  libwebkit2gtk-4.1-dev libgtk-3-dev xdg-utils
  # hardware report: the Vulkan loader's headers (the loader itself is opened at run time)
  libvulkan-dev
)

TEST_PACKAGES=(
  # the test framework
  libgtest-dev libgmock-dev googletest
  # a private X display for every window test
  xvfb xauth
  # programs the tests cross-check against (hashes, archives)
  b3sum zstd zip unzip
)

BENCH_PACKAGES=(
  libbenchmark-dev
  # store benchmark peer (bench/kestrine_stores)
  libsqlite3-dev
  # end-to-end benchmarks (bench/local_server, bench/decompress, bench/kestrine_scan)
  wrk nginx-light time hyperfine
  # peers of the working-copy realize and commit benchmarks (bench/kestrine_realize, bench/kestrine_commit)
  borgbackup restic
  # the document benchmark's peer (bench/rag)
  poppler-utils
)

# Services the packages above bring with them: never started by the install, never enabled.
SERVICES=(nginx)

case "$MODE" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  bench) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
  *)
    echo "install-deps: unknown set '$MODE' (run, test or bench)" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    {
      # The command is this script itself: as root it keeps every service that a package brings
      # from starting, and leaves it disabled (a plain apt-get would start nginx on port 80).
      echo "install-deps: these packages are missing: ${missing[*]}"
      echo "install-deps: this user is not root and sudo is not installed. As root, run:"
      echo "  bash $(printf '%q' "$SCRIPT") $(printf '%q' "$MODE")"
      echo "then run the make command again (or install sudo and give this user the right to use it)."
    } >&2
    exit 1
  fi
  SUDO=(sudo)
fi

# While the packages install, no service may start (invoke-rc.d asks policy-rc.d; 101: refused).
# A policy already in place (a container's own, or another run's of ours that is still going)
# is kept as it is. Ours names the run that wrote it (pid and start time): one left behind by a
# run that was killed outright (SIGKILL, a lost machine) is removed by the next run. A run that
# ends in any other way removes its own.
POLICY="$ROOT/usr/sbin/policy-rc.d"
POLICY_MARK="# Written by Vellumo's install-deps.sh while it installs packages."
# The start time of a live process (clock ticks since boot), nothing when there is none.
start_time() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  stat="${stat##*) }"
  # Field 22 of the line; the 20th after the state, which follows the command name.
  set -- $stat
  echo "${20:-}"
}
# Whether the policy at $POLICY is ours and its run is gone.
stale_policy_of_ours() {
  [ -f "$POLICY" ] && [ ! -L "$POLICY" ] || return 1
  grep -qxF "$POLICY_MARK" "$POLICY" || return 1
  local run pid started
  run="$(sed -n 's/^# run: \([0-9][0-9]*\) \([0-9][0-9]*\)$/\1 \2/p' "$POLICY" | head -n 1)"
  # A policy of ours that names no run (an older script's) is left behind by definition.
  [ -n "$run" ] || return 0
  pid="${run%% *}"
  started="${run##* }"
  [ "$(start_time "$pid")" != "$started" ]
}
own_policy=0
remove_policy() {
  if [ "$own_policy" -eq 1 ]; then "${SUDO[@]}" rm -f "$POLICY"; fi
  own_policy=0
}
# Set before the policy is written. Bash runs it also when a signal (INT, TERM, HUP) ends the run.
trap remove_policy EXIT
if stale_policy_of_ours; then
  echo "install-deps: removing $POLICY left behind by an earlier run that was killed"
  "${SUDO[@]}" rm -f "$POLICY"
fi
if [ ! -e "$POLICY" ] && [ ! -L "$POLICY" ]; then
  own_policy=1
  printf '#!/bin/sh\n%s\n# run: %s %s\nexit 101\n' "$POLICY_MARK" "$$" "$(start_time $$)" |
    "${SUDO[@]}" tee "$POLICY" >/dev/null
  "${SUDO[@]}" chmod 755 "$POLICY"
fi

echo "install-deps: installing ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# A service that came with a package stays off, now and after the next boot.
for service in "${SERVICES[@]}"; do
  if [ -e "$ROOT/etc/init.d/$service" ] || [ -e "$ROOT/lib/systemd/system/$service.service" ]; then
    if command -v systemctl >/dev/null 2>&1 && [ -d "$ROOT/run/systemd/system" ]; then
      "${SUDO[@]}" systemctl disable --now "$service.service" >/dev/null 2>&1 || true
    else
      if [ -e "$ROOT/etc/init.d/$service" ]; then
        "${SUDO[@]}" "$ROOT/etc/init.d/$service" stop >/dev/null 2>&1 || true
      fi
      if command -v update-rc.d >/dev/null 2>&1; then
        "${SUDO[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
      fi
    fi
  fi
done
