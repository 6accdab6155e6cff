# The fuzz build: every target gets coverage instrumentation for libFuzzer
# and AddressSanitizer with UndefinedBehaviorSanitizer, stopping at the first
# report. Needs clang; build it in its own folder (scripts/fuzz.sh).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORVEL_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
endif()
if(QUORVEL_SANITIZE)
  message(FATAL_ERROR "QUORVEL_FUZZ already sanitizes; leave QUORVEL_SANITIZE off")
endif()

# The "function" check (calls through a function pointer of the wrong type)
# makes clang 14 fail on coroutines ("Cannot represent a difference across
# sections"); every other check of the undefined group stays on.
add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# Clang before 16 cannot compile libstdc++'s <expected>; give it a stand-in
# then (fuzz/compat), and only then.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles([[
#include <expected>
#include <string>
int main() { std::expected<std::string, int> e = std::string("x"); return e ? 0 : 1; }
]] QUORVEL_STD_EXPECTED_WORKS)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT QUORVEL_STD_EXPECTED_WORKS)
  include_directories(BEFORE SYSTEM ${PROJECT_SOURCE_DIR}/fuzz/compat)
endif()
