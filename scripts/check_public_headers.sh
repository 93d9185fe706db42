#!/bin/sh
# The HTTP model's and the transport's public headers, and every production
# file of pkg/, must reach no header of OpenSSL, nghttp2 or zlib: those
# libraries stay behind platform/transport and platform/trust. Lists every
# file that does, with the first such header, and fails if there is one.
# Usage: check_public_headers.sh <c++ compiler> <source root>
set -eu
cxx=$1
root=$2
failed=0
for file in "$root"/platform/nethttp/*.h "$root"/platform/transport/*.h \
            $(find "$root/pkg" -name '*.h' -o -name '*.cc' ! -name '*_test.cc'); do
  case $file in *_testing.h|*/test_records.h) continue ;; esac
  deps=$("$cxx" -std=c++23 -I"$root" -M -x c++ "$file" -o - 2>&1) || {
    echo "$file: does not preprocess:"; echo "$deps"; failed=1; continue; }
  found=$(printf '%s\n' "$deps" | tr ' ' '\n' | grep -E '/(openssl/[^/]*|nghttp2/[^/]*|zlib)\.h$' | head -n 1 || true)
  if [ -n "$found" ]; then
    echo "${file#"$root"/} reaches $found"
    failed=1
  fi
done
exit $failed
