#!/usr/bin/env bash
# The portable tarball (cpack -G TGZ) as a user of another distribution meets
# it:
# - it holds every program of the build's portable/ (kubectl-veltra, and
#   any command added later), the completion script, LICENSE, the man pages,
#   the project's copyright file, and the licence of each library that the
#   Debian package's command loads and the tarball's carries inside;
# - its commands ask the system only for glibc, at most the version claimed
#   (exactly the newest version node they need, read with objdump), OpenSSL 3.0
#   and the other libraries named: no C++ runtime, no libyaml;
# - in a private mount namespace, chrooted into a system laid out like
#   Fedora (its CA bundle only at /etc/pki/tls/certs/ca-bundle.crt, no
#   /etc/ssl, so that OpenSSL's own default paths lead nowhere), with
#   SSL_CERT_FILE and SSL_CERT_DIR unset, the command unpacked into /opt signs
#   in to the Keystone fixture on a rejected token, and a second run hands
#   over the token it cached; without that bundle it refuses the fixture.
#
#   tarball_test.sh <build dir> <version> <arch> <glibc claimed> <system library>...
#
# An arm64 tarball's command runs under qemu-user in the chroot. The chroot
# part needs root and unshare(1); without them it is skipped (status 77),
# after the other checks.
set -euo pipefail
build=$1 version=$2 arch=$3 glibc=$4
shift 4
system_libraries=" $* "
source "$(dirname "$0")/lib.sh"
make_scratch tarball
# The chroot's mounts live in private mount namespaces only; never remove
# the scratch directory while anything is mounted below it.
trap 'grep -qF " $scratch/" /proc/self/mountinfo || rm -rf "$scratch"' EXIT
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)

(cd "$build" && cpack -G TGZ -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
tarball=$scratch/out/kubectl-veltra_${version}_linux_${arch}.tar.gz
[ -f "$tarball" ] || fail "no $(basename "$tarball") in: $(ls "$scratch/out")"
unpacked=$scratch/unpacked
mkdir "$unpacked"
tar -xzf "$tarball" -C "$unpacked"
bin=$unpacked/kubectl-veltra

# --- What it holds -----------------------------------------------------------
for program in kubectl_complete-veltra $(ls "$build/portable"); do
  [ -f "$unpacked/$program" ] && [ -x "$unpacked/$program" ] || fail "no executable $program"
done
for file in LICENSE licenses/kubectl-veltra.copyright man/man1/kubectl-veltra.1.gz \
  man/man1/kubectl_complete-veltra.1.gz; do
  [ -f "$unpacked/$file" ] || fail "no $file"
done
cmp -s "$unpacked/LICENSE" /usr/share/common-licenses/Apache-2.0 || fail "LICENSE is not the Apache License"

needs() { objdump -p "$1" | awk '$1 == "NEEDED" { print $2 }'; }
# The Debian copyright file of the package of the shared library `soname`.
licence_of() {
  local file owner
  for file in "/usr/lib/$triplet/$1" "/lib/$triplet/$1"; do
    owner=$(dpkg-query -S "$file" 2>/dev/null | cut -d: -f1) && break
  done
  [ -n "$owner" ] || fail "no package holds $1"
  echo "/usr/share/doc/$owner/copyright"
}
carried=0
portable_needs=$(needs "$bin")
for soname in $(needs "$build/bin/kubectl-veltra"); do
  grep -qxF "$soname" <<<"$portable_needs" && continue
  licence=$(licence_of "$soname")
  found=0
  for shipped in "$unpacked"/licenses/*; do cmp -s "$licence" "$shipped" && found=1; done
  [ $found = 1 ] || fail "carries $soname inside, but not its licence ($licence)"
  carried=$((carried + 1))
done
echo "licences: LICENSE, the project's copyright file, and those of the $carried libraries linked in"

# --- What it asks of the system ----------------------------------------------
for soname in $portable_needs; do
  case $soname in
  libc.so.6 | libm.so.6 | ld-linux*.so.*) ;;
  *) [[ $system_libraries == *" $soname "* ]] || fail "needs $soname, which the README does not name" ;;
  esac
done
# Version nodes, by the library they are required from.
objdump -p "$bin" | awk '/required from/ { lib = $3; sub(/:$/, "", lib); next }
  /^ *0x/ && lib { print lib, $NF } /^$/ { lib = "" }' >"$scratch/versions"
grep -E ' (GLIBCXX|CXXABI|GCC)_' "$scratch/versions" && fail "needs the C++ runtime's versions"
newest=$(awk '$2 ~ /^GLIBC_[0-9.]+$/ { sub(/GLIBC_/, "", $2); print $2 }' "$scratch/versions" | sort -V | tail -n 1)
[ "$newest" = "$glibc" ] || fail "needs glibc $newest, the README claims $glibc"
openssl=$(awk '$1 ~ /^lib(ssl|crypto)\.so\.3$/ { print $2 }' "$scratch/versions" | sort -u | tr '\n' ' ')
[ "$openssl" = "OPENSSL_3.0.0 " ] || fail "needs OpenSSL versions $openssl"
echo "system: glibc $newest, OpenSSL 3.0 and $(grep -v '^libc.so\|^libm.so\|^ld-linux' <<<"$portable_needs" | tr '\n' ' ')"

# --- Another distribution's layout ---------------------------------------------
[ "$(id -u)" = 0 ] || skip "the chroot run needs root (a private mount namespace)"
unshare --mount true 2>/dev/null || skip "unshare --mount fails here: no private mount namespace"

run=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  run=("/usr/bin/qemu-$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)-static")
fi
root=$scratch/root
mkdir -p "$root"/{usr,proc,dev,tmp,opt,home/user,etc/pki/tls/certs}
for dir in bin sbin lib lib32 lib64; do
  [ -L "/$dir" ] && ln -s "$(readlink "/$dir")" "$root/$dir"
done
cp /etc/hosts /etc/nsswitch.conf /etc/ld.so.cache "$root/etc/"
cp -r "$unpacked" "$root/opt/veltra"
chmod 1777 "$root/tmp"

# The user's kubeconfig: configured by the fixture-valued plugin outside,
# then its token replaced by one Keystone rejects.
kubeconfig_home=$root/home/user
HOME=$kubeconfig_home "$VELTRA_TEST_PLUGIN_DIR/kubectl-veltra" -user demo -password secret -project demo >/dev/null ||
  fail "configuring the kubeconfig failed"
rejected=$(rejected_token)
replace_token "$kubeconfig_home" "$rejected"

# chrooted CMD...: CMD in the chroot, as the system's user would run it: a
# bare environment, neither SSL_CERT_FILE nor SSL_CERT_DIR set.
chrooted() {
  unshare --mount --propagation private sh -c '
    root=$1; shift
    mount --bind /usr "$root/usr" && mount -o remount,bind,ro "$root/usr" &&
      mount --bind /dev "$root/dev" && mount -t proc proc "$root/proc" &&
      exec chroot "$root" /usr/bin/env -i HOME=/home/user PATH=/opt/veltra:/usr/bin "$@"' \
    sh "$root" "$@"
}
cp "$VELTRA_TEST_STATE_DIR/ca.pem" "$root/etc/pki/tls/certs/ca-bundle.crt"
run "sign-in" chrooted "${run[@]}" /opt/veltra/kubectl-veltra
signed_in=$(stored_token "$kubeconfig_home")
[ -n "$signed_in" ] && [ "$signed_in" != "$rejected" ] || fail "no new token was stored"
grep -qF "\"token\":\"$signed_in\"" <<<"$out" || fail "the credential is not the new token: $out"
echo "chroot: signed in on a rejected token, trusting /etc/pki/tls/certs/ca-bundle.crt"

before=$(stat -c '%i %Y %s' "$kubeconfig_home/.kube/config")
run "cached token" chrooted "${run[@]}" /opt/veltra/kubectl-veltra
grep -qF "\"token\":\"$signed_in\"" <<<"$out" || fail "the credential is not the cached token: $out"
[ "$(stat -c '%i %Y %s' "$kubeconfig_home/.kube/config")" = "$before" ] ||
  fail "a run with a valid cached token rewrote the kubeconfig"
echo "chroot: a second run handed over the cached token"

rm "$root/etc/pki/tls/certs/ca-bundle.crt"
replace_token "$kubeconfig_home" "$rejected"
if chrooted "${run[@]}" /opt/veltra/kubectl-veltra >"$scratch/untrusted.out" 2>&1; then
  fail "without the bundle the fixture was trusted: $(cat "$scratch/untrusted.out")"
fi
grep -qi "certificate" "$scratch/untrusted.out" ||
  fail "without the bundle it failed otherwise: $(cat "$scratch/untrusted.out")"
echo "chroot: without the bundle it refuses the fixture: $(head -c 200 "$scratch/untrusted.out")"
echo "tarball test: $(basename "$tarball") passes"
