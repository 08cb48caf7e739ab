#!/usr/bin/env bash
# Installs everything the module and its tests need on Debian 12: the system packages (compilers,
# build tools, the C++ libraries, GoogleTest, clang for the fuzz targets, zstd) and then the module
# itself with its test extra (pytest, awkward, the reference tokenizers, the pinned oracles and
# the build backend that tools/test.sh reinstalls the module with). Runs apt-get through sudo when
# not run as root; pip installs into the Python that `python` names.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sudo=""
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi

echo "== System packages (apt-get)"
# Container images ship without package lists: refresh them before installing.
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
  build-essential ninja-build pkg-config xz-utils zstd clang libclang-rt-14-dev libgtest-dev \
  libsimdjson-dev libzstd-dev libisal-dev libboost1.81-dev libutf8proc-dev >/dev/null
echo "== Python packages and the module build (pip)"
python -m pip install -q "$root[test]"
