# Fixtures shared by the compare-*.sh benchmarks (sourced, not run). They
# read FSIZE, BIG_MB and big from the sourcing script.

# make_tree <dir> <files> <dirs>: files of FSIZE random bytes spread evenly
# over dirs directories d0.. (kept between runs by a stamp).
make_tree() {
  local root=$1 nfiles=$2 ndirs=$3
  local stamp="$root/.done-$nfiles-$ndirs-$FSIZE"
  [[ -e $stamp ]] && return
  rm -rf "$root"
  mkdir -p "$root"
  local per=$(( (nfiles + ndirs - 1) / ndirs ))
  local n=0 d
  for ((d = 0; d < ndirs && n < nfiles; d++)); do
    local k=$(( nfiles - n < per ? nfiles - n : per ))
    mkdir -p "$root/d$d"
    # One split per directory writes its k files of random data.
    head -c $(( k * FSIZE )) /dev/urandom | split -b "$FSIZE" -d -a 7 - "$root/d$d/f"
    n=$(( n + k ))
  done
  touch "$stamp"
}

# make_big: $big/file of BIG_MB MiB of random data (kept by a stamp).
make_big() {
  local stamp="$big/.done-$BIG_MB"
  [[ -e $stamp ]] && return
  rm -rf "$big"
  mkdir -p "$big"
  head -c $((BIG_MB << 20)) /dev/urandom >"$big/file"
  touch "$stamp"
}

# warm <path>...: reads the files into the page cache.
warm() { cat "$@" >/dev/null 2>&1 || true; find "$@" -type f -exec cat {} + >/dev/null 2>&1 || true; }
