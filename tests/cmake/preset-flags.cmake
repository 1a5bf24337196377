# The debug and sanitize presets add their flags to the user's CXXFLAGS and LDFLAGS.
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

# The presets read CXXFLAGS and LDFLAGS only when they first configure a build folder.
set(ENV{CXXFLAGS} -DUSER_FLAG)
unset(ENV{LDFLAGS})
set(dir "${work_dir}/debug")
run(COMMAND "${CMAKE_COMMAND}" --preset debug -B "${dir}" -G Ninja
  WORKING_DIRECTORY "${source_dir}")
every_command_has("${dir}" -DUSER_FLAG)
every_command_has("${dir}" -D_GLIBCXX_ASSERTIONS)

set(ENV{LDFLAGS} -Wl,-O1)
set(dir "${work_dir}/sanitize")
run(COMMAND "${CMAKE_COMMAND}" --preset sanitize -B "${dir}" -G Ninja
  WORKING_DIRECTORY "${source_dir}")
every_command_has("${dir}" -DUSER_FLAG)
every_command_has("${dir}" -fsanitize=address,undefined)
load_cache("${dir}" READ_WITH_PREFIX cache_ CMAKE_EXE_LINKER_FLAGS)
if(NOT "${cache_CMAKE_EXE_LINKER_FLAGS}" STREQUAL "-Wl,-O1 -fsanitize=address,undefined")
  fail("the sanitize preset adds its linker flags to LDFLAGS; they are "
    "${cache_CMAKE_EXE_LINKER_FLAGS}")
endif()
