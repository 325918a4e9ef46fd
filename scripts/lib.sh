# Shared helpers of the project's scripts: the Debian packages the build needs, their installation,
# and the Python 3.12 interpreter that the extension module is built for.
# shellcheck shell=bash

CORVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Everything the build, the tests and the quickstart use, by Debian package name.
CORVANE_PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config
    libboost-dev libboost-system-dev libboost-filesystem-dev
    libspdlog-dev libfmt-dev libtinyxml2-dev swig
    libgtest-dev libgmock-dev libbenchmark-dev
    clang iproute2 util-linux tshark
)

log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Installs the packages that are missing; a machine that has them all pays one dpkg-query.
install_packages() {
    local missing=()
    local p
    for p in "${CORVANE_PACKAGES[@]}"; do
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

# Configures and builds the tree in $1 (default: build/ under the project).
configure_and_build() {
    local build_dir=${1:-$CORVANE_ROOT/build}
    local python
    python=$(find_python312)
    log "configuring in $build_dir (Python: $python)"
    cmake -S "$CORVANE_ROOT" -B "$build_dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=${CORVANE_BUILD_TYPE:-RelWithDebInfo} \
        -DPython3_EXECUTABLE="$python" \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
    local jobs=${CORVANE_JOBS:-$(nproc)}
    log "building with $jobs jobs"
    cmake --build "$build_dir" --parallel "$jobs"
}
