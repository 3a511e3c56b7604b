#!/usr/bin/env bash
# Runs scripts/package as a shop's IT person would, into a folder of its own, and checks the name
# of what it wrote. Slow (a Release build of its own): only with TAVRIN_TEST_PACKAGE=1, else the
# test is reported as skipped.
set -euo pipefail
[ "${TAVRIN_TEST_PACKAGE:-}" = 1 ] || { echo "TAVRIN_TEST_PACKAGE is not 1: skipped"; exit 77; }
root=$1 work_build=$2 version=$3
dist=$(mktemp -d /tmp/tavrin-package-test.XXXXXX)
trap 'rm -rf "$dist"' EXIT
TAVRIN_PACKAGE_BUILD_DIR="$work_build" TAVRIN_PACKAGE_DIST_DIR="$dist" "$root/scripts/package"
want="tavrin_${version}_$(dpkg --print-architecture).deb"
[ -f "$dist/$want" ] || { echo "FAIL: dist holds $(ls "$dist"), not $want" >&2; exit 1; }
echo "scripts/package wrote $want"
