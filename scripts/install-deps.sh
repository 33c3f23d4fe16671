#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, and only
# those that are missing. Needs root (or sudo) when something is missing.
# "install-deps.sh packaging" adds what building and checking the Debian
# packages needs (scripts/test-packages.sh). Of prometheus only promtool is
# used: the metrics tests check the service's output with it.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libsystemd-dev systemd
  libpugixml-dev libsqlite3-dev sqlite3
  libgdal-dev libcairo2-dev libpng-dev libuemf-dev fonts-dejavu-core libpq-dev postgresql-15-postgis-3
  emf2svg qt6-base-dev chromium gdal-bin python3-owslib python3-qgis nginx-light haproxy
  clang libclang-rt-14-dev
  prometheus
)
if [ "${1:-}" = packaging ]; then
  packages+=(dpkg-dev debhelper fakeroot lintian man-db)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
