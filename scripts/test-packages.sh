#!/usr/bin/env bash
# Builds the Debian packages from a copy of the checkout's files, checks them
# with lintian, installs them with apt-get, checks the installed unit with
# systemd-analyze, starts the installed service by hand (systemd need not be
# running) on the demo town and asks it with the installed client, then
# removes and purges the packages: the configuration must outlive a remove
# and go with the purge. Needs root; installs and removes packages on this
# machine, so run it on a test machine (CI). The packages are left in
# build-deb/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=$repo/build-deb
src=$out/orvex-web-server
packages=(orvex-server orvex-tools orvex-debug)
demo=/var/lib/orvex/demo
pid=""
made_demo=""

[ "$(id -u)" -eq 0 ] || { echo "test-packages.sh: run as root (it installs packages)" >&2; exit 1; }
scripts/install-deps.sh packaging

step() { printf '\n== %s\n' "$*"; }
fail() { echo "test-packages.sh: $*" >&2; exit 1; }

# Those of the packages that dpkg knows (installed, or removed with their
# configuration left); apt knows a package of a local file only while dpkg does.
known() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null | awk '$1 !~ /^(un|pn)/ { print $NF }' || true
}
purge() {
  local present
  present=$(known)
  [ -z "$present" ] || DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $present >/dev/null
}

cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  purge || true
  [ -n "$made_demo" ] && rm -rf "$demo" && rmdir --ignore-fail-on-non-empty /var/lib/orvex
  return 0
}

step "build the packages"
rm -rf "$out"
mkdir -p "$src"
# What a clean clone holds (plus files not yet committed, minus ignored ones).
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar -c --null -T - | tar -x -C "$src"
# debhelper gives the build a HOME of its own, inside the copy: the compiler
# cache (where debian/rules finds ccache) stays in the caller's.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
   dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1) || { tail -50 "$out/build.log"; fail "the package build failed"; }
changes=$(ls "$out"/orvex-web-server_*.changes)
ls "$out"/*.deb

step "lintian"
lintian --fail-on error,warning --display-info "$changes"

# This machine's own installation or data are never replaced.
[ -z "$(known)" ] || fail "$(known | tr '\n' ' ')is installed here; purge it before testing the packages on this machine"
[ ! -e "$demo" ] || fail "$demo exists; the test makes it, so move it away first"
trap cleanup EXIT

# The service listens on port 3065, which the project's tests share; hold
# their lock from the install (which starts the unit when systemd runs) to
# the purge.
exec 9>/tmp/orvex-port3065.lock
flock 9

step "install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$out"/orvex-{server,tools,debug}_*.deb >"$out/install.log" 2>&1 ||
  { cat "$out/install.log"; fail "apt-get install failed"; }
for p in "${packages[@]}"; do dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$p"; done
[ -d /run/systemd/system ] && systemctl stop OrvexWebServer.service

step "the installed unit"
unit=$(dpkg -L orvex-server | grep '/systemd/system/OrvexWebServer.service$')
template=$(dpkg -L orvex-server | grep '/systemd/system/OrvexWebServer@.service$') || fail "no template unit"
systemd-analyze verify "$unit" "$template"
# The units the package ships are the ones INSTALL writes for this folder
# (the build makes both from one template), but for the manual page they name.
unitdir=$(mktemp -d)
if [ ! -d /run/systemd/system ]; then
  ORVEX_UNIT_DIR=$unitdir /usr/lib/orvex/OrvexWebServerService INSTALL SILENT
  ORVEX_UNIT_DIR=$unitdir /usr/lib/orvex/OrvexWebServerService INSTALL TEMPLATE SILENT
  diff <(grep -v '^Documentation=' "$unit") "$unitdir/OrvexWebServer.service" ||
    fail "the shipped unit differs from the one INSTALL writes"
  diff <(grep -v '^Documentation=' "$template") "$unitdir/OrvexWebServer@.service" ||
    fail "the shipped template unit differs from the one INSTALL TEMPLATE writes"
fi
rm -rf "$unitdir"
for page in OrvexWebServerService.8 OrvexWebServerDebug.1 orvex-client.1 orvex-gisdb.1; do
  man -w "${page%.*}" >/dev/null || fail "no manual page for ${page%.*}"
done
[ "$(readlink -f /usr/lib/orvex/OrvexWebServer.Config)" = /etc/orvex/OrvexWebServer.Config ] ||
  fail "the configuration beside the service is not the one in /etc/orvex"
if command -v logrotate >/dev/null; then
  rotation=$(logrotate -d /etc/logrotate.d/orvex-server 2>&1) || { echo "$rotation"; fail "logrotate rejects its file"; }
fi

step "serve the demo town with the shipped configuration"
made_demo=1
orvex-gisdb demo "$demo" --buildings 200
orvex-gisdb check /etc/orvex/OrvexWebServer.Config
mkdir -p /var/log/OrvexWebServer
LOGS_DIRECTORY=/var/log/OrvexWebServer /usr/lib/orvex/OrvexWebServerService 2>"$out/service.err" &
pid=$!
names=""
for _ in $(seq 1 50); do
  names=$(orvex-client '<GetDbNames/>' 2>/dev/null) && break
  kill -0 "$pid" || fail "the service ended: $(cat "$out/service.err")"
  sleep 0.2
done
echo "$names"
# The replies as an XML parser reads them.
python3 -c '
import sys, xml.etree.ElementTree as ET
names = [e.text for e in ET.fromstring(sys.argv[1]).iter("DbName")]
assert names == ["demo"], names
' "$names"
found=$(orvex-client '<Search DbName="demo" Filter="ленина 5"/>')
python3 -c '
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(sys.argv[1])
objects = root.findall("Object")
assert objects and int(root.get("TotalFound")) >= len(objects), sys.argv[1][:300]
assert "Ленина, 5<" in objects[0].text, objects[0].text
print(root.get("TotalFound"), "objects found, the first:", objects[0].get("Id"), objects[0].text)
' "$found"
kill "$pid"
wait "$pid" || fail "the service did not stop cleanly on SIGTERM"
pid=""

step "remove keeps the configuration, purge takes it"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "${packages[@]}" >/dev/null
[ ! -e /usr/lib/orvex/OrvexWebServerService ] || fail "the service is still there after remove"
[ -f /etc/orvex/OrvexWebServer.Config ] || fail "remove took the configuration"
[ "$(known)" = orvex-server ] || fail "after remove dpkg knows: $(known | tr '\n' ' ')"
purge
[ -z "$(known)" ] || fail "purge left: $(known | tr '\n' ' ')"
[ ! -e /etc/orvex/OrvexWebServer.Config ] || fail "purge left the configuration"
[ ! -e /var/log/OrvexWebServer ] || fail "purge left the log folder"
echo "packages: built, lintian clean, installed, served, removed and purged"
