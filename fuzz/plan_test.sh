#!/usr/bin/env bash
# The fuzz budget's split (scripts/fuzz --plan): without seconds every target gets 60 s, one target
# gets what it is given, and in all the graph calls take their own 20 s and the other targets share the
# rest evenly, at least 5 s each, the shares adding up to the budget unless the floor lifts them.
set -euo pipefail
fuzz="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

mapfile -t defaults < <("$fuzz" --plan)
n=${#defaults[@]}
[ "$n" -gt 1 ] || fail "the plan lists $n targets"
for line in "${defaults[@]}"; do [ "${line#* }" = 60 ] || fail "without seconds: '$line'"; done

# budget: below the floor in all, exactly the floor, not a multiple of the count, a multiple, CI's, long.
own=20
floors=$((own + 5 * (n - 1)))
for budget in 1 "$floors" $((floors + 1)) $((own + 20 * (n - 1))) 380 3600; do
  read -r count sum low high graph < <("$fuzz" --plan all "$budget" |
    awk '$1 == "graph_calls" { g = $2; s += $2; next }
         { s += $2; if (!seen || $2 < lo) lo = $2; if ($2 > hi) hi = $2; seen = 1 }
         END { print NR, s, lo, hi, g + 0 }')
  want=$((budget > floors ? budget : floors))
  [ "$count" -eq "$n" ] || fail "all $budget: $count targets, not $n"
  [ "$graph" -eq "$own" ] || fail "all $budget: the graph calls get $graph s, not their own $own"
  [ "$low" -ge 5 ] || fail "all $budget: a share of $low s is below the floor"
  [ $((high - low)) -le 1 ] || fail "all $budget: shares from $low to $high s are not even"
  [ "$sum" -eq "$want" ] || fail "all $budget: the shares add up to $sum s, not $want"
done

[ "$("$fuzz" --plan cbg 600)" = "cbg 600" ] || fail "one target does not keep its seconds"

for args in "all 0" "all 12x" "all -5" "no_such_target 10"; do
  status=0
  # shellcheck disable=SC2086  # the words of a case are its arguments
  "$fuzz" --plan $args >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "--plan $args: exit status $status, not 2"
done
echo "fuzz plan: $n targets, every case passed"
