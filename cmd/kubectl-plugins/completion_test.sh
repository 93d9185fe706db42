#!/bin/sh
# completion_test.sh SCRIPT
#
# Runs the flag completion script with the words kubectl hands it and checks
# the candidates it offers (descriptions cut off) and its closing ":4" line.
# The password "s3cret" is on some command lines and must never come back.
set -u
script=$1
status=0

# words (the last one is being completed) | candidates, space-separated
cases='
- | -user -password -project -force
| -user -password -project -force
-- | --user --password --project --force
-p | -password -project
--pro | --project
-user alice - | -password -project -force
--user=alice -password s3cret - | -project -force
-force=false - | -user -password -project
-user alice -password s3cret -force -pro | -project
-user alice -project | -project
-password s3c |
-password s3cret -user | -user
-user alice -project x |
-user alice -password= |
-force false - |
x - |
-- - |
- - |
'

while IFS='|' read -r words expected; do
  [ -n "$words$expected" ] || continue
  words=${words% } expected=${expected# }
  # shellcheck disable=SC2086 # the words are split on purpose
  set -- $words
  [ -n "$words" ] || set -- ''
  out=$("$script" "$@")
  rc=$?
  got=$(printf '%s\n' "$out" | sed '$d' | cut -f1 | tr '\n' ' ')
  got=${got% }
  last=$(printf '%s\n' "$out" | tail -n 1)
  if [ "$rc" != 0 ] || [ "$got" != "$expected" ] || [ "$last" != ":4" ]; then
    echo "[$words]: got \"$got\" then \"$last\" (exit $rc), want \"$expected\" then \":4\""
    status=1
  fi
  case $out in *s3c*) echo "[$words]: printed the password: $out"; status=1 ;; esac
done <<EOF
$cases
EOF
[ "$status" = 0 ] && echo "completion: every case passed"
exit "$status"
