#!/usr/bin/env bash
# Builds and runs every test: the C++ tests (plain and under ASan/UBSan), then the Python tests
# against a freshly installed module. Fails when any test fails or when no test ran.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VORNALITH_JOBS:-$(nproc)}
export VORNALITH_TEST_DATA=${VORNALITH_TEST_DATA:-$(cd "$root/.." && pwd)/shared/data}

run_cpp() {  # build directory, extra CMake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVORNALITH_BUILD_TESTS=ON -DVORNALITH_BUILD_MODULE=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}

echo "== Layers"
python tools/check_layers.py

echo "== C++ tests"
run_cpp build/tests -DCMAKE_BUILD_TYPE=Release
echo "== C++ tests under ASan/UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_cpp build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNALITH_SANITIZE=ON

echo "== Fuzzing (libFuzzer, clang, ASan/UBSan)"
fuzz_seconds=${VORNALITH_FUZZ_SECONDS:-30}
CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVORNALITH_FUZZ=ON -DVORNALITH_BUILD_MODULE=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j "$jobs"
seeds=build/fuzz-seeds
rm -rf "$seeds" && mkdir -p "$seeds"
sample="$VORNALITH_TEST_DATA/text/mixed_multilingual_sample.txt"
if [ -f "$sample" ]; then split -b 2048 -a 4 "$sample" "$seeds/text-"; fi
for target in build/fuzz/fuzz_*; do
  name=$(basename "$target")
  mkdir -p "build/fuzz-corpus/$name"
  own_seeds=()  # small inputs a target cannot easily find on its own (tests/fuzz/seeds/<target>)
  if [ -d "tests/fuzz/seeds/$name" ]; then own_seeds=("tests/fuzz/seeds/$name"); fi
  "$target" -max_total_time="$fuzz_seconds" -max_len=8192 -print_final_stats=1 \
    "build/fuzz-corpus/$name" "$seeds" "${own_seeds[@]}" 2>&1 | tail -n 3
done

echo "== Python module"
python -m pip install --no-build-isolation -q .
echo "== Python tests"
python -m pytest -q tests/python  # exits non-zero when no test ran
