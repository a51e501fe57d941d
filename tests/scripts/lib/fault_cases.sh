# Sourced by the tests of the tree's checks. fault_cases CHECK [SOURCES]: for each
# "name|change|text" of the caller's array `cases`, a fresh fixture (the caller's `fixture NAME`,
# which prints its folder) gets the change, run with $t the fixture and $s its SOURCES folder
# (default: the fixture itself); then CHECK, given the fixture's folder, must fail with a report
# that holds the text. Each miss is printed and sets `failed` to 1.
fault_cases() {
  local check="$1" sources="${2:-.}" c name change expect t s out
  for c in "${cases[@]}"; do
    IFS='|' read -r name change expect <<<"$c"
    t="$(fixture "case-${name// /-}")"
    s="$t/$sources"
    eval "$change"
    if out="$("$check" "$t")"; then
      echo "not ok - the check passes a fixture with a fault ($name)"
      failed=1
    elif [[ "$out" != *"$expect"* ]]; then
      echo "not ok - the report of the fault ($name) lacks \"$expect\": $out"
      failed=1
    fi
  done
}
