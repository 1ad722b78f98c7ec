#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and
# quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libfmt-dev
  libssl-dev zlib1g-dev libdeflate-dev libcurl4-openssl-dev
  googletest libgtest-dev libgmock-dev
  python3 clang-format clang-tidy
)

# The S3 test server runs on node; npm installs it (below). A node that
# came from elsewhere than Debian is used as it is.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# s3rver, pinned in tests/fakes/s3rver/package.json, for scripts/emulators.sh.
s3rver_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/fakes/s3rver"
if [ ! -e "$s3rver_dir/node_modules/.bin/s3rver" ]; then
  echo "install-deps: installing s3rver into tests/fakes/s3rver"
  npm install --no-audit --no-fund --prefix "$s3rver_dir" >/dev/null
fi

# The independent Signature V4 signer that the S3 signer's unit test
# compares with (versions pinned by its package-lock.json). Without node the
# test skips itself.
oracle="$(dirname "$0")/../tests/fakes/sigv4"
if [ ! -d "$oracle/node_modules/@smithy/signature-v4" ]; then
  if command -v npm >/dev/null 2>&1; then
    echo "install-deps: installing the node packages in tests/fakes/sigv4"
    (cd "$oracle" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  else
    echo "install-deps: npm not found, the Signature V4 comparison test will skip"
  fi
fi

# The independent S3 client (the AWS SDK, versions pinned by its
# package-lock.json) that the S3 interop tests and bench/s3_throughput.sh
# run beside the provider.
s3client="$(dirname "$0")/../tests/fakes/s3client"
if [ ! -d "$s3client/node_modules/@aws-sdk/lib-storage" ]; then
  if command -v npm >/dev/null 2>&1; then
    echo "install-deps: installing the node packages in tests/fakes/s3client"
    (cd "$s3client" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  else
    echo "install-deps: npm not found, the S3 interop tests will skip"
  fi
fi

# azurite (the Azure Blob test server) and the vendor's JavaScript client
# that the Azure tests read back with and compare signatures against, both
# pinned in tests/fakes/azurite/package.json (about 350 MB, a minute).
azurite_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/fakes/azurite"
if [ ! -f "$azurite_dir/node_modules/azurite/dist/src/blob/main.js" ] ||
  [ ! -d "$azurite_dir/node_modules/@azure/storage-blob" ]; then
  echo "install-deps: installing azurite into tests/fakes/azurite"
  npm install --no-audit --no-fund --no-package-lock --loglevel=error --prefix "$azurite_dir" >/dev/null
fi
