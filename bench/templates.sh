# The benchmark's template repositories, kept between runs. Sourced by
# scripts/bench; also runnable alone to make templates ahead of a run:
#
#   bash bench/templates.sh SIZE ...
#
# NOLT_BENCH_TEMPLATES (default /tmp/nolt-bench-templates) holds one
# directory per size, flat-N:
#   t11           the usual layout with N blocks, as nolt-mkrepo writes it
#                 (no "diskUsage.cache"), seed NOLT_BENCH_SEED (default 1)
#   t11.manifest  nolt-mkrepo's manifest
#   list          "OLD NEW" file names (without ".data") of the blocks that
#                 move, for the bare loops
#   t12           the same after a forward run with 8 workers (for the
#                 reverse runs); its block files are t11's, hard-linked
#   stamp         "generator G seed S blocks N", written last: a template
#                 whose stamp differs (or is missing) is made anew
# G is a digest of nolt-mkrepo's sources, so a changed generator makes new
# templates and an unchanged one keeps them whatever else changed.
#
# Needs: $tpl_root, $tool, $mkrepo, $tree (bench/tree_copy), $copy_jobs.

tpl_root=${NOLT_BENCH_TEMPLATES:-/tmp/nolt-bench-templates}
tpl_seed=${NOLT_BENCH_SEED:-1}

# generator_version: what the templates were made by.
generator_version() {
  cat "$root/apps/nolt-mkrepo/main.cc" "$root"/apps/common/repo_formats.* | sha256sum | cut -c1-12
}

tpl_stamp_want() { echo "generator $(generator_version) seed $tpl_seed blocks $1"; }

tpl_dir() { echo "$tpl_root/flat-$1"; }

tpl_ok() {
  local d
  d=$(tpl_dir "$1")
  [ -f "$d/stamp" ] && [ "$(cat "$d/stamp")" = "$(tpl_stamp_want "$1")" ]
}

# wipe DIR: removes a directory tree, the shard directories of a block
# store with threads (millions of names).
wipe() {
  local d=$1
  [ -e "$d" ] || return 0
  [ ! -d "$d/blocks" ] || "$tree" remove "$d/blocks" "$copy_jobs"
  rm -rf "$d"
}

# copy_repo SRC DST: DST gets SRC's files copied and its block files
# hard-linked, with threads (bench/tree_copy.c). No run writes into a block
# file: the movers only add and remove names, and "diskUsage.cache" is
# replaced by a rename.
copy_repo() {
  local s=$1 d=$2 e
  mkdir "$d"
  for e in "$s"/* "$s"/.[!.]*; do
    [ -e "$e" ] || continue
    [ "$(basename "$e")" = blocks ] || cp -a "$e" "$d/"
  done
  [ ! -d "$s/blocks" ] || "$tree" link "$s/blocks" "$d/blocks" "$copy_jobs"
}

# make_template N: makes flat-N unless it is there with the right stamp.
make_template() {
  local n=$1 d s0
  d=$(tpl_dir "$n")
  if tpl_ok "$n"; then return 0; fi
  echo "templates: making $d ($n blocks)" >&2
  mkdir -p "$tpl_root"
  rm -f "$d/stamp"
  wipe "$d/t12"
  wipe "$d/t11"
  rm -rf "$d"
  mkdir -p "$d"
  s0=$SECONDS
  /usr/bin/time -f '%e %M' -o "$d/mkrepo-time" \
    "$mkrepo" -dir "$d/t11" -manifest "$d/t11.manifest" -blocks "$n" -filestore 0 -pins 2 -direct 1 \
    -seed "$tpl_seed" >/dev/null
  awk '$1 == "blocks" && $2 != $3 && $6 == 0 { sub("/blocks/", "", $2); sub("/blocks/", "", $3); print $2, $3 }' \
    "$d/t11.manifest" >"$d/list"
  echo "templates: nolt-mkrepo took $((SECONDS - s0)) s" >&2
  s0=$SECONDS
  copy_repo "$d/t11" "$d/t12.new"
  NOLT_FS_MIGRATION_11_TO_12_NWORKERS=8 "$tool" -path "$d/t12.new" >/dev/null
  [ "$(cat "$d/t12.new/version")" = 12 ] || { echo "templates: the forward run did not write 12" >&2; return 1; }
  mv "$d/t12.new" "$d/t12"
  sync
  echo "templates: the forward template took $((SECONDS - s0)) s" >&2
  tpl_stamp_want "$n" >"$d/stamp"
  sync
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  root=${NOLT_BENCH_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
  tool=${NOLT_BENCH_TOOL:-$root/build/nolt-11-to-12}
  mkrepo=${NOLT_BENCH_MKREPO:-$root/build/nolt-mkrepo}
  copy_jobs=${NOLT_BENCH_COPY_JOBS:-8}
  mkdir -p "$tpl_root"
  cc -O2 -pthread -o "$tpl_root/tree_copy" "$root/bench/tree_copy.c"
  tree="$tpl_root/tree_copy"
  for n in "$@"; do make_template "$n"; done
fi
