#!/usr/bin/env bash
# The device sampler's threads, the EtherCAT master's threads on one port and the EtherCAT network
# runtime's threads (operational thread, SDO access and state changes from other threads, the context lock),
# under ThreadSanitizer. Builds the sampler's test programs (sampler_*_test.cpp), the master's multi-thread
# test and the runtime's two test programs in one ThreadSanitizer tree of their own (with the test hooks the
# runtime's tests need), only them and the libraries under them, and runs each one, the runtime's only for
# their tests that use threads; a report fails the run.
#   run_tsan_sampler_tests.sh <source folder> <ThreadSanitizer build folder> <python3.12> [compiler launcher]
set -euo pipefail
src=$1
build=$2
python=$3
launcher=${4:-}

config=(-S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON -DCORVANE_TEST_HOOKS=ON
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
programs+=(ethercat_threads_test ethercat_network_seam_test ethercat_network_simulated_test)
# Only the tests of these programs that run several threads.
declare -A filters=(
    [ethercat_network_seam_test]="NetworkSeamThreads.*"
    [ethercat_network_simulated_test]="NetworkOnSegment.ThreadsShareTheNetworkWhileProcessDataRuns:NetworkOnSegment.ASlaveThatLeavesTheLineIsBroughtBackToOperational"
)
cmake --build "$build" --parallel "${CORVANE_JOBS:-2}" --target "${programs[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for program in "${programs[@]}"; do
    echo "== $program"
    "$build/tests/$program" ${filters[$program]:+"--gtest_filter=${filters[$program]}"}
done
