# The README's sample is the report, and its two commands, as it has them, work in a new copy of
# the tree with CMake's default generator: what the first prints ends in the report.
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

# The first block without a language: its text must be the report's, trailing spaces and all.
file(READ "${source_dir}/README.md" readme)
file(READ "${source_dir}/tests/expected_report.txt" report)
if(NOT readme MATCHES "\n```\n([^`]*)```\n" OR NOT CMAKE_MATCH_1 STREQUAL report)
  fail("the README's sample report is the report, byte for byte")
endif()

set(tree "${work_dir}/tree")
copy_tree("${tree}")
unset(ENV{CMAKE_GENERATOR})
# Make builds one target at a time unless told otherwise.
if(NOT DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  set(ENV{CMAKE_BUILD_PARALLEL_LEVEL} ${cores})
endif()
run_readme_command("Build and run" "${tree}" out)
ends_in_report("${out}" "what the README's command to build and run prints ends in the report")
run_readme_command("Test" "${tree}" out)
every_command_has("${tree}/build/default" -std=c++17)
every_command_has("${tree}/build/release" -std=c++17)
