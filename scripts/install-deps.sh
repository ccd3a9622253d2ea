#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Vellumo needs.
# Idempotent: when every package is already present it does nothing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache python3 curl
  # async runtime, HTTP, WebSocket
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev
  # data formats
  nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev
  # crypto and hashing
  libssl-dev libsodium-dev librust-blake3-dev b3sum libxxhash-dev
  # compression and archives
  libzstd-dev zstd liblz4-dev libbz2-dev zlib1g-dev libarchive-dev libzip-dev
  # RPC and QUIC (the desktop program links the static archives of gRPC and of what it is built on)
  libgrpc++-dev libgrpc-dev libabsl-dev libre2-dev libc-ares-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # text, images, documents
  libpcre2-dev libpng-dev libjpeg62-turbo-dev libpoppler-cpp-dev libgumbo-dev libpugixml-dev libicu-dev
  # logging, allocator, io_uring, credential store
  libspdlog-dev libfmt-dev libmimalloc-dev liburing-dev libsecret-1-dev
  # desktop shell
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # store benchmark peer (bench/kestrine_stores)
  libsqlite3-dev
  # end-to-end benchmarks (bench/local_server, bench/decompress, bench/kestrine_scan)
  wrk nginx-light zip unzip time hyperfine
  # peers of the working-copy realize and commit benchmarks (bench/kestrine_realize, bench/kestrine_commit)
  borgbackup restic
  # document text: legacy workbooks, encoding detection; the document benchmark's peer (bench/rag)
  libfreexl-dev libuchardet-dev poppler-utils
  # hardware report: the Vulkan loader's headers (the loader itself is opened at run time)
  libvulkan-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
