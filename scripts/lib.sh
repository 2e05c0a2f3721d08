# Shared by the entry scripts: finds Python 3.13, makes the venv, installs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
PY="$VENV/bin/python"

find_python313() {
    local c
    local candidates=(python3.13)
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/3.13*/bin/python3.13)
    fi
    candidates+=(/usr/local/bin/python3.13 /usr/bin/python3.13)
    for c in "${candidates[@]}"; do
        if "$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
            echo "$c"
            return 0
        fi
    done
    return 1
}

# Installs the Debian package that provides a command, when the command is missing.
ensure_command() {
    local cmd="$1" package="$2"
    if command -v "$cmd" >/dev/null 2>&1; then
        return 0
    fi
    echo "setup: $cmd not found, installing it with apt-get" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq "$package" >/dev/null
    command -v "$cmd" >/dev/null 2>&1 || { echo "setup: could not install $cmd" >&2; exit 1; }
}

ensure_redis() { ensure_command redis-server redis-server; }

# The crash tests stop their children at real disk writes with strace.
ensure_strace() { ensure_command strace strace; }

# Extra arguments go to both installs of the plug-in (e.g. -C build settings).
setup_env() {
    if [ ! -x "$PY" ]; then
        local py
        py="$(find_python313)" || { echo "setup: Python 3.13 not found (tried python3.13 and pyenv's versions)" >&2; exit 1; }
        echo "setup: making $VENV with $py ($("$py" -c 'import sys; print(sys.version.split()[0])'))"
        "$py" -m venv "$VENV"
    fi
    echo "setup: installing build tools, stand-ins and the plug-in"
    "$PY" -m pip install -q --disable-pip-version-check "scikit-build-core>=1.2" "nanobind>=3.1,<4" "numpy>=2.5" "cmake>=3.26" ninja
    "$PY" -m pip install -q --disable-pip-version-check -e "$ROOT/standins/travik" -e "$ROOT/standins/korvoc"
    "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT[test]" "$@"
    # pip keeps an installed copy of the same version; rebuild ours every time.
    "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps --force-reinstall "$ROOT" "$@"
}
