# Shared by scripts/test and scripts/demo: installs what a fresh Debian
# machine lacks, and installs the R package into a private library.
# Sourced, not run.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
r_library="$repo_root/build/rlib"

# Arguments: further commands that the caller needs, each installed from
# the Debian package of the same name (valgrind).
ensure_dependencies() {
    local missing=()
    local extra
    for extra in "$@"; do
        command -v "$extra" >/dev/null || missing+=("$extra")
    done
    command -v g++ >/dev/null || missing+=(g++)
    command -v nm >/dev/null || missing+=(binutils)
    command -v cmake >/dev/null || missing+=(cmake)
    command -v R >/dev/null || missing+=(r-base-dev)
    [ -f /usr/include/gtest/gtest.h ] || missing+=(googletest libgtest-dev)
    [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
    local package debian
    # R CMD check looks at the shell scripts with checkbashisms.
    command -v checkbashisms >/dev/null || missing+=(devscripts)
    for package in testthat survival Matrix future future.apply; do
        debian="r-cran-$(echo "$package" | tr '[:upper:]' '[:lower:]')"
        if ! command -v Rscript >/dev/null ||
           ! Rscript -e "quit(status = !requireNamespace('$package', quietly = TRUE))" >/dev/null 2>&1; then
            missing+=("$debian")
        fi
    done
    # The demo draws PNG files through cairo, which needs no display, and
    # text needs at least one font.
    if command -v Rscript >/dev/null &&
       ! Rscript -e 'quit(status = !capabilities("cairo"))' >/dev/null 2>&1; then
        missing+=(libcairo2 libpango-1.0-0 libpangocairo-1.0-0)
    fi
    [ -n "$(find /usr/share/fonts -type f \( -name '*.ttf' -o -name '*.otf' \) -print -quit 2>/dev/null)" ] ||
        missing+=(fonts-dejavu-core)
    [ ${#missing[@]} -eq 0 ] && return 0

    echo "installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q \
        --no-install-recommends "${missing[@]}"
}

install_r_package() {
    mkdir -p "$r_library"
    # --preclean: R's make rule knows nothing of the headers, so objects
    # left by an earlier in-place build could outlive a header change.
    R CMD INSTALL --preclean --no-multiarch --library="$r_library" "$repo_root"
}
