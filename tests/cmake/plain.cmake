# Whatever is installed, such as GoogleTest, a plain build with CMake's default generator is a
# Release build that compiles the one source once and makes the program alone.
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

set(dir "${work_dir}/build")
unset(ENV{CMAKE_GENERATOR})
run(COMMAND "${CMAKE_COMMAND}" -S "${source_dir}" -B "${dir}")
run(COMMAND "${CMAKE_COMMAND}" --build "${dir}")
load_cache("${dir}" READ_WITH_PREFIX cache_ CMAKE_BUILD_TYPE)
if(NOT "${cache_CMAKE_BUILD_TYPE}" STREQUAL Release)
  fail("a plain build is a Release build; it is ${cache_CMAKE_BUILD_TYPE}")
endif()
every_command_has("${dir}" -std=c++17)
# What tools read: the one source, once.
compile_commands("${dir}" file compiled)
if(NOT compiled STREQUAL "${source_dir}/src/array_demo.cpp")
  fail("a plain build compiles src/array_demo.cpp alone, once; it compiles ${compiled}")
endif()
file(GLOB_RECURSE made LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/*")
list(FILTER made INCLUDE REGEX "(^|/)array-demo[^/]*$")
if(NOT made STREQUAL "array-demo${exe}")
  fail("a plain build makes the program alone; it made ${made}")
endif()
writes_report("${dir}/array-demo${exe}")
