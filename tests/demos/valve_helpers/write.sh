#!/bin/sh
# A stand-in helper: writes $VALVE_TEST_RESULT to the result file (argument 3), or, when it is
# unset, writes nothing and ends with exit code 2.
[ "$1" = "--zentrova-valve-matches" ] || exit 9
[ -n "${VALVE_TEST_RESULT+set}" ] || exit 2
printf '%s' "$VALVE_TEST_RESULT" > "$3"
