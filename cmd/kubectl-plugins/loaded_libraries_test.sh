#!/bin/sh
# loaded_libraries_test.sh EXECUTABLE ALLOWED REQUIRED
#
# Fails unless every library the dynamic loader brings in for EXECUTABLE
# (as ldd lists them, the whole tree) is one of the extended regular
# expression ALLOWED, and every name in REQUIRED (space-separated) is among
# them.
set -eu
exe=$1 allowed=$2 required=$3
loaded=$(ldd "$exe" | awk '{print $1}' | sed 's|.*/||' | grep -v '^linux-vdso\.so\.1$')
[ -n "$loaded" ] || { echo "ldd listed nothing for $exe"; exit 1; }
status=0
for lib in $loaded; do
  echo "$lib" | grep -Eqx "$allowed" || { echo "unexpected: $lib"; status=1; }
done
for lib in $required; do
  echo "$loaded" | grep -qx "$lib" || { echo "missing: $lib"; status=1; }
done
[ "$status" = 0 ] && echo "loaded: $(echo $loaded)"
exit "$status"
