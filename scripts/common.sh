# Sourced by the scripts: what differs between the Debian releases the project builds on,
# and where the project's own tools live.
#
#   VORN_ROOT           the repository root
#   VORN_VENV           the project's virtual environment (scripts/install-deps makes it)
#   VORN_PYTHON         its interpreter: Debian's python3 with requirements-dev.txt; the
#                       module, the pytest suite and the benchmarks run on it
#   VORN_CLANG_VERSION  the clang/LLVM major version of this release (the clang build,
#                       the fuzzers and the sanitizer runtimes come from it)
#   VORN_CLANGXX        clang++-$VORN_CLANG_VERSION

VORN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VORN_VENV=${VORN_VENV:-$VORN_ROOT/.venv}
VORN_PYTHON=$VORN_VENV/bin/python

# Debian 12 (bookworm) ships clang 14 as its default, Debian 13 (trixie) clang 19; a later
# release gets the default version its `clang` package depends on.
vorn_clang_version() {
  local id=
  id=$(. /etc/os-release 2>/dev/null && echo "${VERSION_ID:-}")
  case $id in
    12) echo 14 ;;
    13) echo 19 ;;
    *)
      apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' |
        head -n 1
      ;;
  esac
}
VORN_CLANG_VERSION=${VORN_CLANG_VERSION:-$(vorn_clang_version)}
VORN_CLANG_VERSION=${VORN_CLANG_VERSION:-14}
VORN_CLANGXX=clang++-$VORN_CLANG_VERSION
export VORN_ROOT VORN_VENV VORN_PYTHON VORN_CLANG_VERSION VORN_CLANGXX
