# cmake -D dir=DIR -D target=TARGET -D out=FILE -P definitions.cmake writes to FILE, one a line,
# the -D definitions with which the build in DIR compiles the sources of TARGET.
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

compile_commands("${dir}" command commands)
set(definitions "")
foreach(command IN LISTS commands)
  separate_arguments(words NATIVE_COMMAND "${command}")
  # The object file tells the target.
  list(FIND words -o at)
  math(EXPR at "${at} + 1")
  list(GET words ${at} object)
  if(object MATCHES "(^|/)CMakeFiles/${target}\\.dir/")
    list(FILTER words INCLUDE REGEX "^-D")
    list(APPEND definitions ${words})
  endif()
endforeach()
if(NOT definitions)
  fail("the build in ${dir} compiles ${target} with definitions")
endif()
list(REMOVE_DUPLICATES definitions)
list(JOIN definitions "\n" lines)
file(WRITE "${out}" "${lines}\n")
