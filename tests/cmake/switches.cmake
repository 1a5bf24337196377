# At top level, BUILD_TESTING decides over ARRAY_DEMO_TESTS as last given, and a user's
# CMAKE_EXPORT_COMPILE_COMMANDS=OFF is kept. Without GoogleTest, configuring the tests stops, naming
# its packages and the switch that decides; so does configuring the benchmark without Google
# Benchmark.
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

# One build folder, configured again with each change in turn, as a user does.
set(dir "${work_dir}/build-testing")
foreach(case "YES;-DBUILD_TESTING=ON" "NO;-DBUILD_TESTING=OFF" "YES;-DBUILD_TESTING=ON"
             "NO;-DBUILD_TESTING=OFF;-DARRAY_DEMO_TESTS=ON")
  list(POP_FRONT case expected)
  run(COMMAND "${CMAKE_COMMAND}" -S "${source_dir}" -B "${dir}" -G Ninja ${case})
  tests_built("${dir}" built)
  if(NOT built STREQUAL expected)
    fail("configured again with ${case}, the tests are built: ${expected}")
  endif()
endforeach()

set(dir "${work_dir}/unexported")
configure("${dir}" Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=OFF)
if(EXISTS "${dir}/compile_commands.json")
  fail("CMAKE_EXPORT_COMPILE_COMMANDS=OFF writes no compile_commands.json")
endif()
run(COMMAND "${CMAKE_COMMAND}" -S "${source_dir}" -B "${dir}")
if(EXISTS "${dir}/compile_commands.json")
  fail("configured again, a build with CMAKE_EXPORT_COMPILE_COMMANDS=OFF writes none")
endif()

foreach(case "ARRAY_DEMO_TESTS;-DARRAY_DEMO_TESTS=ON"
             "BUILD_TESTING;-DARRAY_DEMO_TESTS=ON;-DBUILD_TESTING=ON")
  list(POP_FRONT case switch)
  set(dir "${work_dir}/without-gtest-${switch}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${source_dir}" -B "${dir}" -G Ninja ${case}
                          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
  # CMake wraps the message's lines.
  string(REGEX REPLACE "[ \n]+" " " joined "${said}")
  if(status EQUAL 0 OR NOT joined MATCHES "The tests need GoogleTest"
     OR NOT joined MATCHES "libgtest-dev on Debian and Ubuntu, brew install googletest on macOS"
     OR NOT joined MATCHES " -D${switch}=OFF builds the program without the tests")
    message("${said}")
    fail("without GoogleTest, configuring with ${case} stops, naming its packages and "
      "-D${switch}=OFF; it exited with ${status}, printing what stands above")
  endif()
endforeach()

set(dir "${work_dir}/without-benchmark")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${source_dir}" -B "${dir}" -G Ninja
                        -DARRAY_DEMO_BENCHMARK=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
string(REGEX REPLACE "[ \n]+" " " joined "${said}")
if(status EQUAL 0 OR NOT joined MATCHES "The benchmark needs Google Benchmark"
   OR NOT joined MATCHES "libbenchmark-dev on Debian and Ubuntu, "
   OR NOT joined MATCHES "brew install google-benchmark on macOS"
   OR NOT joined MATCHES " -DARRAY_DEMO_BENCHMARK=OFF builds the program without the benchmark")
  message("${said}")
  fail("without Google Benchmark, configuring with -DARRAY_DEMO_BENCHMARK=ON stops, naming its "
    "packages and -DARRAY_DEMO_BENCHMARK=OFF; it exited with ${status}, printing what stands above")
endif()
