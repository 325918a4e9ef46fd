# Shared helpers of the project's scripts: the Debian packages the build needs, their installation,
# and the Python 3.12 interpreter that the extension module is built for.
# shellcheck shell=bash

CORVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What the deliverables (extension module, proxy module, plug-ins) and the quickstart need, by Debian
# package name.
CORVANE_BUILD_PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config lld
    libboost-dev libboost-system-dev libboost-filesystem-dev
    libspdlog-dev libfmt-dev libtinyxml2-dev swig
    iproute2 util-linux
)
# Everything the build, the tests and the quickstart use.
CORVANE_PACKAGES=(
    "${CORVANE_BUILD_PACKAGES[@]}"
    libgtest-dev libgmock-dev libbenchmark-dev
    clang tshark
)

log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Installs the packages that are missing, of the names given (default: CORVANE_PACKAGES); a machine that
# has them all pays one dpkg-query per package.
install_packages() {
    local wanted=("$@")
    [ ${#wanted[@]} -gt 0 ] || wanted=("${CORVANE_PACKAGES[@]}")
    local missing=()
    local p
    for p in "${wanted[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    # tshark asks whether non-root users may capture; the default answer is fine.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo[@]}" debconf-set-selections || true
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Prints the path of pyenv's Python 3.12 interpreter, or fails with a clear message.
find_python312() {
    local root candidate
    root=${PYENV_ROOT:-}
    [ -n "$root" ] || root=$(pyenv root 2>/dev/null || true)
    [ -n "$root" ] || root="$HOME/.pyenv"
    for candidate in "$root"/versions/3.12.*/bin/python3.12; do
        if [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    if command -v python3.12 >/dev/null 2>&1; then
        command -v python3.12
        return 0
    fi
    die "Python 3.12 was not found (looked in $root/versions/3.12.*/bin and on PATH). Install it with 'pyenv install 3.12' and run again."
}

# configure_tree <build folder> [cmake arguments...]
# Configures the tree in the folder with Ninja, ccache and pyenv's Python 3.12.
configure_tree() {
    local build_dir=$1
    shift
    local python
    python=$(find_python312)
    # CORVANE_DEBUG_INFO=0 (CI) keeps the optimisation but leaves out the debug information, which costs
    # a good part of a clean build's time and is read by nobody there.
    local flags=()
    if [ "${CORVANE_DEBUG_INFO:-1}" = 0 ]; then
        flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
    fi
    log "configuring in $build_dir (Python: $python)"
    # ccache caches a compile that uses a precompiled header (the test programs' GoogleTest header) only
    # with this sloppiness.
    local launcher="env;CCACHE_SLOPPINESS=pch_defines,time_macros;ccache"
    cmake -S "$CORVANE_ROOT" -B "$build_dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=${CORVANE_BUILD_TYPE:-RelWithDebInfo} \
        -DPython3_EXECUTABLE="$python" \
        -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" "${flags[@]}" "$@" >/dev/null
}

# build_tree <build folder> [targets...]
build_tree() {
    local build_dir=$1
    shift
    local jobs=${CORVANE_JOBS:-$(nproc)}
    local targets=()
    [ $# -eq 0 ] || targets=(--target "$@")
    log "building with $jobs jobs"
    cmake --build "$build_dir" --parallel "$jobs" "${targets[@]}"
}

# configure_and_build [build folder] [cmake arguments...]
# The test build (scripts/test, CI) in the folder (default: build/ under the project): everything, with
# the test hooks, with warnings as errors, and with the core's ThreadSanitizer test (tests/tsan/: the
# libraries under it built once more with ThreadSanitizer, which the sampler's ThreadSanitizer test shares).
configure_and_build() {
    local build_dir=${1:-$CORVANE_ROOT/build}
    [ $# -eq 0 ] || shift
    configure_tree "$build_dir" -DCORVANE_BUILD_TESTS=ON -DCORVANE_TEST_HOOKS=ON -DCORVANE_WERROR=ON \
        -DCORVANE_CORE_TSAN_TEST=ON "$@"
    build_tree "$build_dir"
}

# configure_and_build_deliverables <build folder>
# A user's build: the extension module, its proxy module and the plug-ins, without tests or test hooks.
configure_and_build_deliverables() {
    local build_dir=$1
    configure_tree "$build_dir" -DCORVANE_BUILD_TESTS=OFF -DCORVANE_TEST_HOOKS=OFF -DCORVANE_WERROR=OFF
    build_tree "$build_dir"
}
