#!/usr/bin/env bash
# Runs ThreadSanitizer test programs one after the other; a program that fails or reports fails the run.
#   run_tsan_programs.sh <program>[=<gtest filter>]...
set -euo pipefail
for run in "$@"; do
    program=${run%%=*}
    echo "== $(basename "$program")"
    if [ "$program" = "$run" ]; then
        "$program"
    else
        "$program" "--gtest_filter=${run#*=}"
    fi
done
