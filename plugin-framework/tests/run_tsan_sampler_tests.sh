#!/usr/bin/env bash
# The device sampler's threads, and the EtherCAT master's threads on one port, under ThreadSanitizer. Builds
# the sampler's test programs (sampler_*_test.cpp) and the master's multi-thread test in one
# ThreadSanitizer tree of their own, only them and the libraries under them, and runs each one; a report
# fails the run.
#   run_tsan_sampler_tests.sh <source folder> <ThreadSanitizer build folder> <python3.12> [compiler launcher]
set -euo pipefail
src=$1
build=$2
python=$3
launcher=${4:-}

config=(-S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON
        -DPython3_EXECUTABLE="$python")
if [ -n "$launcher" ]; then
    config+=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
fi
cmake "${config[@]}" >/dev/null

programs=()
for source in "$src"/plugin-framework/tests/sampler_*_test.cpp; do
    stem=$(basename "$source" .cpp)
    programs+=("plugin_framework_$stem")
done
programs+=(ethercat_threads_test)
cmake --build "$build" --parallel "${CORVANE_JOBS:-2}" --target "${programs[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for program in "${programs[@]}"; do
    echo "== $program"
    "$build/tests/$program"
done
