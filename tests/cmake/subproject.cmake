# Inside another project, array-demo builds the program alone, with none of the choices that it
# makes at top level, and its tests where they are asked for.
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

# top_level_choices_left(DIR) fails unless the parent project built in DIR has the choices that
# array-demo makes at top level left to it.
function(top_level_choices_left dir)
  load_cache("${dir}" READ_WITH_PREFIX cache_ CMAKE_BUILD_TYPE)
  if(NOT "${cache_CMAKE_BUILD_TYPE}" STREQUAL "")
    fail("the parent's CMAKE_BUILD_TYPE is left empty; it is ${cache_CMAKE_BUILD_TYPE}")
  endif()
  if(EXISTS "${dir}/compile_commands.json")
    fail("the parent writes no compile_commands.json")
  endif()
endfunction()

# By add_subdirectory, with the parent's BUILD_TESTING on and no GoogleTest.
set(parent "${work_dir}/add_subdirectory")
run(COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/parents/add_subdirectory"
  -B "${parent}" -G Ninja --no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
run(COMMAND "${CMAKE_COMMAND}" --build "${parent}")
writes_report("${parent}/array-demo/array-demo${exe}")
top_level_choices_left("${parent}")
test_count("${parent}" count)
if(NOT count EQUAL 0)
  fail("the parent has no tests; it has ${count}")
endif()
run(COMMAND "${CMAKE_COMMAND}" --install "${parent}" --prefix "${parent}/installed")
installs_only("${parent}/installed" bin/array-demo${exe} share/doc/array-demo/LICENSE)

# By add_subdirectory, with Ninja Multi-Config: the parent's configurations are its own, and
# cmake --build builds the first of them.
set(parent "${work_dir}/multi-config")
run(COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/parents/add_subdirectory"
  -B "${parent}" -G "Ninja Multi-Config" --no-warn-unused-cli
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
run(COMMAND "${CMAKE_COMMAND}" --build "${parent}")
load_cache("${parent}" READ_WITH_PREFIX cache_ CMAKE_CONFIGURATION_TYPES)
list(GET cache_CMAKE_CONFIGURATION_TYPES 0 first)
file(GLOB built RELATIVE "${parent}/array-demo" "${parent}/array-demo/*/array-demo${exe}")
if(NOT built STREQUAL "${first}/array-demo${exe}")
  fail("cmake --build of a Ninja Multi-Config parent builds its first configuration, ${first}; "
    "it built ${built}")
endif()

# By FetchContent, with the tests asked for: they build and pass there.
set(parent "${work_dir}/fetchcontent")
run(COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/parents/fetchcontent" -B "${parent}"
  -G Ninja -DARRAY_DEMO_TESTS=ON)
run(COMMAND "${CMAKE_COMMAND}" --build "${parent}")
top_level_choices_left("${parent}")
# A parent that enables testing lists the tests. array-demo's own build folder runs them in any
# parent.
set(own "${parent}/_deps/array-demo-build")
test_count("${parent}" listed)
test_count("${own}" own_count)
if(listed EQUAL 0 OR NOT listed EQUAL own_count)
  fail("the parent's ctest lists array-demo's tests; it lists ${listed} of ${own_count}")
endif()
run(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${own}" --output-on-failure --no-tests=error
  -j 4)
