#!/usr/bin/env bash
# With only the run set installed, CMake still configures: the packages of the test set it looks
# for (GoogleTest, Google Benchmark, SQLite) are hidden, the programs' libraries stay, the
# GoogleTest programs are left out.
set -uo pipefail
src=$1
bin=$2
rm -rf "$bin"
if ! cmake -S "$src" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON >"$bin.log" 2>&1; then
  cat "$bin.log"
  echo "FAIL: configure without the test set"
  exit 1
fi
fail=0
for t in kwmailer kwwindows; do
  ninja -C "$bin" -t query "$t" >/dev/null 2>&1 || { echo "FAIL: target $t missing"; fail=1; }
done
# The programs, once their folders make them.
for p in mailer:quillmast prep:draftwell; do
  dir=${p%%:*}
  t=${p#*:}
  if grep -qs "add_executable($t\b" "$src/$dir/CMakeLists.txt"; then
    ninja -C "$bin" -t query "$t" >/dev/null 2>&1 || { echo "FAIL: target $t missing"; fail=1; }
  fi
done
for t in kwtestmain platform_base_tests; do
  ninja -C "$bin" -t query "$t" >/dev/null 2>&1 && { echo "FAIL: $t configured without GoogleTest"; fail=1; }
done
rm -rf "$bin" "$bin.log"
exit $fail
