#!/bin/sh
# Times the long self-tests on one device for every VectorSize and for the smallest and largest
# GridSize, one run after the other, and prints a table of durations and verdicts.
#
# Usage: tools/selftest_durations.sh <build directory> [-st|-st2 ...] [-- <device option>...]
#   e.g. tools/selftest_durations.sh build -st -st2 -- -d 11
# Each run works in a scratch directory with the build's kernel file and quelto.ini, where two
# lines put in front of the settings choose VectorSize and GridSize (the first line of a key wins).
# The full output of each run is kept in the directory given by QUELTO_LOG_DIR (default /tmp).
# QUELTO_SETTINGS chooses other VectorSize:GridSize pairs (see below).
set -eu

[ $# -ge 1 ] || { echo "usage: $0 <build directory> [-st|-st2 ...] [-- <device option>...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
modes=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do modes="$modes $1"; shift; done
[ $# -gt 0 ] && shift
[ -n "$modes" ] || modes="-st"
logs=${QUELTO_LOG_DIR:-/tmp}

# VectorSize:GridSize pairs: the defaults, every other vector size at the default grid, then both
# ends of the grid; QUELTO_SETTINGS="8:3 4:4" runs only the pairs it names.
settings=${QUELTO_SETTINGS:-"4:3 1:3 2:3 8:3 16:3 4:0 4:4"}

printf '%-5s %-10s %-8s %10s  %s\n' mode VectorSize GridSize seconds verdict
for mode in $modes; do
    for setting in $settings; do
        vector=${setting%:*}
        grid=${setting#*:}
        work=$(mktemp -d /tmp/quelto_selftest_XXXXXX)
        cp "$build/quelto_Kernels.cl" "$work/"
        { printf 'VectorSize=%s\nGridSize=%s\n' "$vector" "$grid"; [ ! -f "$build/quelto.ini" ] || cat "$build/quelto.ini"; } >"$work/quelto.ini"
        log="$logs/quelto_selftest${mode}_v${vector}_g${grid}.log"
        start=$(date +%s)
        status=0
        (cd "$work" && "$build/quelto" "$@" "$mode") >"$log" 2>&1 || status=$?
        seconds=$(( $(date +%s) - start ))
        if [ "$status" -eq 0 ] && grep -q '^selftest PASSED!' "$log"; then verdict=PASSED; else verdict="FAILED (status $status, see $log)"; fi
        printf '%-5s %-10s %-8s %10s  %s\n' "$mode" "$vector" "$grid" "$seconds" "$verdict"
        rm -rf "$work"
    done
done
