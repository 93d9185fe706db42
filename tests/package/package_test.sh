#!/usr/bin/env bash
# Builds the Debian package from a build directory, installs it into a scratch
# root with dpkg -x, and checks what a user gets: the command in /usr/bin that
# runs and that kubectl finds as a plugin, its man page, the copyright and the
# license, and Depends on the libraries it needs.
#
#   package_test.sh <build dir> <version> <source dir>
set -euo pipefail
build=$1 version=$2 source=$3

scratch=$(mktemp -d /tmp/veltra-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$scratch/out/kubectl-veltra_${version}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb") in: $(ls "$scratch/out")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for package in libc6 libssl3; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package"
done

root=$scratch/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin/kubectl-veltra
[ -x "$bin" ] || fail "no executable /usr/bin/kubectl-veltra in the package"

rc=0
mkdir "$scratch/home"
HOME=$scratch/home "$bin" -h >"$scratch/out.txt" 2>"$scratch/err.txt" || rc=$?
[ "$rc" -eq 0 ] || fail "kubectl-veltra -h exited $rc"
grep -q "^Usage: $bin \[FLAG\] -user <USERNAME>" "$scratch/err.txt" ||
  fail "no usage on standard error: $(cat "$scratch/err.txt")"

man=$root/usr/share/man/man1/kubectl-veltra.1.gz
[ -f "$man" ] || fail "no man page"
for section in SYNOPSIS MODES FILES ENVIRONMENT "EXIT STATUS" "PRIVATE CA"; do
  zcat "$man" | grep -q "^\.SH \"\?$section" || fail "man page lacks $section"
done
grep -q "Apache" "$root/usr/share/doc/kubectl-veltra/copyright" || fail "no copyright file"
cmp -s "$root/usr/share/doc/kubectl-veltra/LICENSE" "$source/LICENSE" || fail "LICENSE differs"

plugins=$(PATH="$root/usr/bin:/usr/bin:/bin" kubectl plugin list 2>&1) ||
  fail "kubectl plugin list failed: $plugins"
grep -qx "$bin" <<<"$plugins" || fail "kubectl plugin list does not find it: $plugins"
echo "package test: $(basename "$deb") installs and runs"
