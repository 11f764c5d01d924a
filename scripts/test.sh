#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer; then the tests of the parts whose calls run
# side by side (front end, dispatcher, sessions, value store, adapter, components, logging)
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests

jobs=$(nproc)

echo "== Normal build =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
(cd build && ctest --output-on-failure -j"$jobs")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELANTO_SANITIZE=ON
cmake --build build-asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
(cd build-asan && ctest --output-on-failure -j"$jobs")

echo "== ThreadSanitizer build =="
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELANTO_SANITIZE=thread
cmake --build build-tsan --target VelantoUtilTests
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"
tsan_tests='^(FrontEndTest|DispatchTest|ValueStoreTest|DomainCheck|Adapter[A-Za-z]*|ComRuntime|ComTypes|ReferenceComponentTest|Signing|TokenSigning|TopmostWatch|Logging|JsonMap[A-Za-z]*|ServerCredential)\.'
(cd build-tsan && ctest --output-on-failure -j"$jobs" -R "$tsan_tests")
