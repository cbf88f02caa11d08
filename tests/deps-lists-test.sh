#!/usr/bin/env bash
# The package lists: the project's own lists pass the check, and the check and the installer
# handle lists that are clean, overlap, or do not say their set.
set -uo pipefail
src=$1
fail=0
err() { echo "FAIL: $*"; fail=1; }

out=$("$src/scripts/check-deps" "$src/deps" 2>&1) || err "the project's lists: $out"

# Known test peers must sit in the test set, never in the run set.
run=$("$src/scripts/install-deps" --list run)
for peer in postfix dnsmasq-base msmtp mblaze khard gnumeric libreoffice-calc-nogui libgtest-dev clang; do
  grep -qx "$peer" <<<"$run" && err "$peer is in the run set"
done
# What the programs link must be in the run set.
for need in qt6-base-dev libgmime-3.0-dev libgsf-1-dev libsecret-1-dev libssl-dev zlib1g-dev cmake ninja-build; do
  grep -qx "$need" <<<"$run" || err "$need is missing from the run set"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# case | check exit status | expected text | files (name:contents, ';' between lines)...
cases=(
  "clean|0||a.txt:# set: run;cmake;qt6-base-dev  # the toolkit|b.txt:# set: test;postfix;cmake-doc"
  "overlap|1|in the run set and the test set: libssl-dev|a.txt:# set: run;cmake;libssl-dev|b.txt:# set: test;openssl;libssl-dev"
  "unmarked|1|b.txt does not say which set|a.txt:# set: run;cmake|b.txt:# peers;postfix"
  "unknown set|1|unknown set \"runtime\"|a.txt:# set: runtime;cmake"
  "two sets|1|names more than one set|a.txt:# set: run;# set: test;cmake"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -a f <<<"$c"
  name=${f[0]}
  want_rc=${f[1]}
  want_text=${f[2]}
  d="$tmp/$name"
  mkdir -p "$d"
  for ((i = 3; i < ${#f[@]}; i++)); do
    file=${f[i]%%:*}
    body=${f[i]#*:}
    tr ';' '\n' <<<"$body" >"$d/$file"
  done
  out=$("$src/scripts/check-deps" "$d" 2>&1)
  rc=$?
  [ "$rc" = "$want_rc" ] || err "$name: check-deps exit $rc, expected $want_rc ($out)"
  [ -z "$want_text" ] || grep -qF "$want_text" <<<"$out" || err "$name: expected \"$want_text\" in: $out"
done

# The installer picks lists by set; a list that says no set counts as the test set only.
d="$tmp/unmarked"
[ "$(KW_DEPS_DIR=$d "$src/scripts/install-deps" --list run 2>/dev/null)" = "cmake" ] || err "unmarked: run set"
[ "$(KW_DEPS_DIR=$d "$src/scripts/install-deps" --list test 2>/dev/null)" = "postfix" ] || err "unmarked: test set"
KW_DEPS_DIR=$d "$src/scripts/install-deps" --list run 2>&1 >/dev/null | grep -q "b.txt does not say" ||
  err "unmarked: no warning"
d="$tmp/clean"
[ "$(KW_DEPS_DIR=$d "$src/scripts/install-deps" --list run | tr '\n' ' ')" = "cmake qt6-base-dev " ] ||
  err "clean: run set with a trailing comment"
[ "$(KW_DEPS_DIR=$d "$src/scripts/install-deps" --list | tr '\n' ' ')" = "cmake cmake-doc postfix qt6-base-dev " ] ||
  err "clean: all sets"
"$src/scripts/install-deps" --list bogus >/dev/null 2>&1 && err "an unknown set is accepted"
exit $fail
