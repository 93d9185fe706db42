#!/usr/bin/env bash
# Builds the Debian package from a build directory, unpacks it into a scratch
# root with dpkg-deb -x (it never installs it) and checks it as Debian and a
# user would: lintian reports no error and no warning, hardening-check no "no",
# the copyright file is machine-readable and covers the code compiled in; the
# command runs and kubectl finds it as a plugin, kubectl completes its flags
# through the completion script, the man page and the changelog are there, and
# Depends names the libraries the command loads.
#
#   package_test.sh <build dir> <version> <source dir> <architecture>
#
# A package of another architecture than the machine's (arm64, cross-built)
# is checked with that architecture's objdump, and its command runs under
# qemu-user.
set -euo pipefail
build=$1 version=$2 source=$3 arch=$4

scratch=$(mktemp -d /tmp/veltra-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$scratch/out/kubectl-veltra_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb") in: $(ls "$scratch/out")"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "the package is not for $arch"
run=()
mkdir "$scratch/tools"
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  ln -s "$(command -v "$triplet-objdump")" "$scratch/tools/objdump"
  run=("$(command -v "qemu-$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)-static")")
fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
depends_names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for package in libc6 libssl3 libnghttp2-14 zlib1g libyaml-0-2 libstdc++6; do
  grep -qxF "$package" <<<"$depends_names" || fail "Depends lacks $package"
done

# Debian's checks. Informational tags are shown, not counted.
lintian --display-info --fail-on error,warning "$deb" >"$scratch/lintian.txt" 2>"$scratch/lintian.err" ||
  { cat "$scratch/lintian.txt" "$scratch/lintian.err" >&2; fail "lintian reports errors or warnings"; }
echo "lintian: no error, no warning; $(grep -c . "$scratch/lintian.txt") informational tags"
sed 's/^/  /' "$scratch/lintian.txt"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin/kubectl-veltra
complete=$root/usr/bin/kubectl_complete-veltra
[ -x "$bin" ] || fail "no executable /usr/bin/kubectl-veltra in the package"
[ -x "$complete" ] || fail "no executable /usr/bin/kubectl_complete-veltra in the package"

# Depends holds the C library the command needs: each glibc version node it
# requires comes with a version in libc6's symbols file. dpkg-shlibdeps
# counts symbols only, and misses a node the linker alone asks for (such as
# GLIBC_ABI_DT_RELR, which packed relative relocations need).
symbols=$(dpkg-query --control-path "libc6:$arch" symbols)
need=$(objdump -p "$bin" |
  awk '/required from libc.so.6:/ { f = 1; next } /required from/ { f = 0 } f && NF { print $NF }' |
  while read -r node; do awk -v n="$node@$node" '$1 == n { print $2; exit }' "$symbols"; done |
  sort -V | tail -n 1)
have=$(grep -oE '(^|, )libc6 \(>= [^)]*\)' <<<"$depends" | sed 's/.*>= //; s/)$//')
[ -n "$need" ] || fail "found no glibc version that the command needs"
dpkg --compare-versions "${have:-0}" ge "$need" ||
  fail "Depends asks for libc6 (>= ${have:-any}), the command needs $need"

# Debian 12's start files carry no control-flow markings, so that line reads
# "no ... (ignored)" under --nocfprotection, as it does for /usr/bin/curl.
hardening=$(PATH=$scratch/tools:$PATH hardening-check --nocfprotection "$bin") ||
  fail "hardening-check failed: $hardening"
echo "$hardening"
if grep ': no' <<<"$hardening" | grep -qv '(ignored)$'; then
  fail "hardening-check reports a missing protection"
fi
# arm64's control-flow protection, which hardening-check does not look for:
# return addresses signed (paciasp) and branch targets marked (bti). As on
# amd64, Debian 12's start files carry no marking, so the executable's own
# property note is missing.
if [ "$arch" = arm64 ]; then
  "$scratch/tools/objdump" -d "$bin" >"$scratch/code.txt"
  for instruction in paciasp bti; do
    grep -qw "$instruction" "$scratch/code.txt" || fail "no $instruction in the code: no branch protection"
  done
  echo "branch protection: paciasp and bti in the code"
fi

doc=$root/usr/share/doc/kubectl-veltra
/usr/bin/python3 "$source/tests/package/check_copyright.py" "$doc/copyright" \
  usr/include/fmt/format.h usr/include/nlohmann/json.hpp \
  usr/include/boost/beast/http/parser.hpp platform/base/lower_case_table.cc ||
  fail "the copyright file is not a sound machine-readable one"
# The copyright file points at Debian's copy of the project's license.
grep -q '/usr/share/common-licenses/Apache-2.0' "$doc/copyright" ||
  fail "the copyright file does not point at the Apache License"
cmp -s /usr/share/common-licenses/Apache-2.0 "$source/LICENSE" ||
  fail "LICENSE differs from /usr/share/common-licenses/Apache-2.0"
zcat "$doc/changelog.gz" >"$scratch/changelog" || fail "no readable changelog.gz"
changelog_version=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version) ||
  fail "changelog.gz is not a Debian changelog"
[ "$changelog_version" = "$version" ] ||
  fail "the changelog's latest entry is $changelog_version, the package $version"

rc=0
mkdir "$scratch/home"
HOME=$scratch/home "${run[@]}" "$bin" -h >"$scratch/out.txt" 2>"$scratch/err.txt" || rc=$?
[ "$rc" -eq 0 ] || fail "kubectl-veltra -h exited $rc"
grep -q "^Usage: $bin \[FLAG\] -user <USERNAME>" "$scratch/err.txt" ||
  fail "no usage on standard error: $(cat "$scratch/err.txt")"

man=$root/usr/share/man/man1/kubectl-veltra.1.gz
[ -f "$man" ] || fail "no man page"
for section in SYNOPSIS MODES COMPLETION FILES ENVIRONMENT "EXIT STATUS" "PRIVATE CA"; do
  zcat "$man" | grep -q "^\.SH \"\?$section" || fail "man page lacks $section"
done
[ "$(readlink "$root/usr/share/man/man1/kubectl_complete-veltra.1.gz")" = kubectl-veltra.1.gz ] ||
  fail "kubectl_complete-veltra's man page is not the plugin's"

# kubectl finds the package's programs on a PATH of the package's /usr/bin
# and kubectl alone: an installed copy in the system's /usr/bin (and /bin,
# the same directory) would shadow nothing here, and make `plugin list` warn.
mkdir "$scratch/kubectl-only"
ln -s "$(command -v kubectl)" "$scratch/kubectl-only/kubectl"
path="$root/usr/bin:$scratch/kubectl-only"
plugins=$(PATH=$path kubectl plugin list 2>&1) || fail "kubectl plugin list failed: $plugins"
grep -qx "$bin" <<<"$plugins" || fail "kubectl plugin list does not find it: $plugins"
completion=$(PATH=$path kubectl __complete veltra - 2>"$scratch/complete.err") ||
  fail "kubectl __complete failed: $(cat "$scratch/complete.err")"
offered=$(sed '$d' <<<"$completion" | cut -f1 | sort | tr '\n' ' ')
[ "$offered" = "-force -password -project -user " ] ||
  fail "kubectl __complete veltra - offered: $completion"
[ "$(tail -n 1 <<<"$completion")" = ":4" ] ||
  fail "kubectl __complete veltra - ended without :4 (no file completion): $completion"
echo "package test: $(basename "$deb") passes lintian and hardening-check, installs and runs"
