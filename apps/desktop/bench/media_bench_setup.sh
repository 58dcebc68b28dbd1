#!/usr/bin/env bash
# The comparison program of the media benchmark; not a dependency of the build.
set -euo pipefail
command -v vipsthumbnail >/dev/null && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
dpkg-query -W -f='${Status}' libvips-tools 2>/dev/null | grep -q 'ok installed' && exit 0
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends libvips-tools
