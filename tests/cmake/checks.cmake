# What the checks share. Each check is a script run as cmake -P, given source_dir, the top of
# array-demo's tree, and work_dir, a folder of its own for its builds. .ci/run uses
# every_command_has too, through every-command-has.cmake, and compile_commands through
# definitions.cmake.
cmake_minimum_required(VERSION 3.22)

# A check's folder is new on every run, so that nothing of an earlier run is reused.
if(DEFINED work_dir)
  file(REMOVE_RECURSE "${work_dir}")
  file(MAKE_DIRECTORY "${work_dir}")
endif()

if(CMAKE_HOST_WIN32)
  set(exe .exe)
endif()

# expected_report(VAR) sets VAR to the report, as the program writes it on this system.
function(expected_report var)
  file(READ "${source_dir}/tests/expected_report.txt" report)
  if(CMAKE_HOST_WIN32)
    string(REPLACE "\n" "\r\n" report "${report}")
  endif()
  set(${var} "${report}" PARENT_SCOPE)
endfunction()

# fail(WHAT...) ends the check, saying that WHAT, its arguments joined, does not hold.
function(fail)
  set(what "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND what "${ARGV${i}}")
  endforeach()
  message(FATAL_ERROR "does not hold: ${what}")
endfunction()

# run(COMMAND...) runs execute_process with these arguments, its output shown, and ends the check
# where the command fails.
function(run)
  cmake_parse_arguments(PARSE_ARGV 0 "" "" WORKING_DIRECTORY COMMAND)
  list(JOIN _COMMAND " " shown)
  message(STATUS "$ ${shown}")
  execute_process(${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${shown}")
  endif()
endfunction()

# configure(DIR GENERATOR [SETTING...]) configures array-demo with that generator in DIR.
function(configure dir generator)
  run(COMMAND "${CMAKE_COMMAND}" -S "${source_dir}" -B "${dir}" -G "${generator}" ${ARGN})
endfunction()

# compile_commands(DIR MEMBER VAR) sets VAR to the list of that member, such as command or file, of
# every entry of compile_commands.json in the build in DIR.
function(compile_commands dir member var)
  if(NOT EXISTS "${dir}/compile_commands.json")
    fail("the build in ${dir} writes compile_commands.json")
  endif()
  file(READ "${dir}/compile_commands.json" commands)
  string(JSON count LENGTH "${commands}")
  if(count EQUAL 0)
    fail("the build in ${dir} compiles something")
  endif()
  math(EXPR last "${count} - 1")
  set(values "")
  foreach(i RANGE ${last})
    string(JSON value GET "${commands}" ${i} ${member})
    list(APPEND values "${value}")
  endforeach()
  set(${var} "${values}" PARENT_SCOPE)
endfunction()

# every_command_has(DIR FLAG) fails unless every compile command of the build in DIR has FLAG as
# one of its words.
function(every_command_has dir flag)
  compile_commands("${dir}" command commands)
  foreach(command IN LISTS commands)
    separate_arguments(words NATIVE_COMMAND "${command}")
    if(NOT flag IN_LIST words)
      fail("every compile command in ${dir} has ${flag}; this one has not:\n${command}")
    endif()
  endforeach()
endfunction()

# tests_built(DIR VAR) sets VAR to whether the build in DIR compiles the tests.
function(tests_built dir var)
  compile_commands("${dir}" file files)
  list(FILTER files INCLUDE REGEX "/routines_test\\.cpp$")
  if(files)
    set(${var} YES PARENT_SCOPE)
  else()
    set(${var} NO PARENT_SCOPE)
  endif()
endfunction()

# writes_report(PROGRAM) fails unless PROGRAM writes the report, byte for byte, and exits with 0.
function(writes_report program)
  execute_process(COMMAND "${program}" OUTPUT_VARIABLE report RESULT_VARIABLE status)
  expected_report(expected)
  if(NOT status EQUAL 0 OR NOT report STREQUAL expected)
    # As it stands: fail's message wraps its lines.
    message("${program} wrote:\n${report}")
    fail("${program} writes the report and exits with 0; it exited with ${status}, writing what "
      "stands above")
  endif()
endfunction()

# ends_in_report(TEXT WHAT) fails unless TEXT ends in the report, as the program writes it on this
# system, saying that WHAT does not hold.
function(ends_in_report text what)
  expected_report(report)
  string(LENGTH "${text}" length)
  string(LENGTH "${report}" report_length)
  set(end "")
  if(length GREATER_EQUAL report_length)
    math(EXPR start "${length} - ${report_length}")
    string(SUBSTRING "${text}" ${start} -1 end)
  endif()
  if(NOT end STREQUAL report)
    fail("${what}")
  endif()
endfunction()

# copy_tree(DIR) copies array-demo's tree into DIR, without its build folders and Git's own, so
# that no earlier build is reused.
function(copy_tree dir)
  file(COPY "${source_dir}/" DESTINATION "${dir}" PATTERN build EXCLUDE PATTERN .git EXCLUDE)
endfunction()

# run_readme_command(HEADING DIR VAR) runs the command of the README's section "## HEADING", the
# first line of its first sh block, as it stands, through sh in DIR. It ends the check where the
# command fails, and sets VAR to what the command printed on standard output.
function(run_readme_command heading dir var)
  file(READ "${source_dir}/README.md" readme)
  if(NOT readme MATCHES "\n## ${heading}\n[^#]*\n```sh\n([^\n]*)\n")
    fail("README.md has a command under \"## ${heading}\"")
  endif()
  set(command "${CMAKE_MATCH_1}")
  message(STATUS "$ ${command}")
  execute_process(COMMAND sh -c "${command}" WORKING_DIRECTORY "${dir}" OUTPUT_VARIABLE out
    RESULT_VARIABLE status)
  message("${out}")
  if(NOT status EQUAL 0)
    fail("the README's command under \"## ${heading}\" succeeds; it exited with ${status}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# installs_only(DIR FILE...) fails unless DIR holds exactly the given files, named from DIR on.
function(installs_only dir)
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/*")
  list(SORT installed)
  set(expected ${ARGN})
  list(SORT expected)
  if(NOT installed STREQUAL expected)
    fail("cmake --install into ${dir} gives just ${expected}; it gave ${installed}")
  endif()
endfunction()

# test_count(DIR VAR) sets VAR to the number of tests that ctest lists in the build in DIR.
function(test_count dir var)
  execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${dir}" --show-only=json-v1
    OUTPUT_VARIABLE listed COMMAND_ERROR_IS_FATAL ANY)
  string(JSON count LENGTH "${listed}" tests)
  set(${var} ${count} PARENT_SCOPE)
endfunction()
