# The build trees of scripts/test and scripts/fuzz. Source this file; then configure_tree normal
# or configure_tree sanitize prints the tree's folder after configuring it.
#   build             the normal build (GCC, Release)
#   build-sanitize    clang with AddressSanitizer and UndefinedBehaviorSanitizer (leaks checked),
#                     every program and test, and the libFuzzer targets of tests/fuzz compiled from
#                     the same objects (KOVRA_FUZZ): the sanitized tests and the fuzzers share them.
# A compiler cache is used when the machine has one (see CMakeLists.txt).

configure_tree() {
  local kind="$1" build config=(-DCMAKE_BUILD_TYPE=Release)
  case "$kind" in
    normal)
      build=build
      cmake -S . -B "$build" -G Ninja "${config[@]}" >/dev/null || return 1
      ;;
    sanitize)
      build=build-sanitize
      # A tree configured with another compiler (an earlier GCC sanitizer build) cannot switch to
      # clang in place: it starts afresh.
      if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
        echo "scripts: $build was configured with another compiler; configuring it afresh with clang" >&2
        rm -rf "$build"
      fi
      CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja "${config[@]}" -DKOVRA_SANITIZE=ON -DKOVRA_FUZZ=ON >/dev/null || return 1
      ;;
    *)
      echo "configure_tree: unknown tree $kind" >&2
      return 2
      ;;
  esac
  echo "$build"
}
