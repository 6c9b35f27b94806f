# Shared by scripts/test, scripts/demo and scripts/site: installs what a fresh Debian
# machine lacks, and installs the R package into a private library.
# Sourced, not run.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
r_library="$repo_root/build/rlib"

# Whether R can load the R package $1.
r_package_installed() {
    command -v Rscript >/dev/null &&
        Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1
}

# Arguments: further commands that the caller needs, each installed from
# the Debian package of the same name (valgrind, chromium), and R packages
# named by their Debian package (r-cran-pkgdown).
ensure_dependencies() {
    local missing=()
    local extra
    for extra in "$@"; do
        case "$extra" in
            r-cran-*) r_package_installed "${extra#r-cran-}" || missing+=("$extra") ;;
            *) command -v "$extra" >/dev/null || missing+=("$extra") ;;
        esac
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
    # Every package the DESCRIPTION imports or suggests comes from Debian:
    # R CMD check --as-cran looks a missing suggested package up on CRAN,
    # which a machine without network cannot reach.
    for package in $(r_package_dependencies); do
        debian="r-cran-$(echo "$package" | tr '[:upper:]' '[:lower:]')"
        r_package_installed "$package" || missing+=("$debian")
    done
    # The vignettes are R Markdown, turned into HTML by pandoc; the check
    # --as-cran of a package with vignettes wants qpdf.
    command -v pandoc >/dev/null || missing+=(pandoc)
    command -v qpdf >/dev/null || missing+=(qpdf)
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
    # Another apt process (a machine's own start-up updates) may hold the
    # package locks; apt waits for them instead of failing at once.
    local wait_for_lock=(-o DPkg::Lock::Timeout=1800)
    "${sudo[@]}" apt-get "${wait_for_lock[@]}" update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait_for_lock[@]}" install -y -q \
        --no-install-recommends "${missing[@]}"
}

# The R packages named in DESCRIPTION's Imports and Suggests, without
# version requirements and without the packages that come with R itself.
r_package_dependencies() {
    local base="base compiler datasets graphics grDevices grid methods parallel splines stats stats4 tcltk tools utils"
    # A field runs from its name to the next line that does not start with
    # white space.
    awk '/^[^[:space:]]/ { keep = sub(/^(Imports|Suggests):/, "") } keep' "$repo_root/DESCRIPTION" |
        tr ',' '\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' |
        while read -r package; do
            case " $base " in *" $package "*) ;; *) echo "$package" ;; esac
        done
}

install_r_package() {
    mkdir -p "$r_library"
    # --preclean: R's make rule knows nothing of the headers, so objects
    # left by an earlier in-place build could outlive a header change.
    R CMD INSTALL --preclean --no-multiarch --library="$r_library" "$repo_root"
}
