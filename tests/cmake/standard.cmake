# Below C++17, the build still compiles as C++17; C++20 where asked; a standard that CMake cannot
# give with the compiler stops configuring, and leaves nothing to build.
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

foreach(standard 14 11 98)
  configure("${work_dir}/c++${standard}" Ninja -DCMAKE_CXX_STANDARD=${standard})
  every_command_has("${work_dir}/c++${standard}" -std=c++17)
endforeach()
configure("${work_dir}/c++20" Ninja -DCMAKE_CXX_STANDARD=20)
every_command_has("${work_dir}/c++20" -std=c++20)

# gives_no_build_system(STANDARD MESSAGE) fails unless configuring for STANDARD with CMake's default
# generator, as a user does, fails with MESSAGE and leaves nothing that cmake --build could build.
function(gives_no_build_system standard message)
  set(dir "${work_dir}/c++${standard}")
  unset(ENV{CMAKE_GENERATOR})
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${source_dir}" -B "${dir}"
    -DCMAKE_CXX_STANDARD=${standard} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(status EQUAL 0)
    fail("configuring with CMAKE_CXX_STANDARD=${standard} fails")
  endif()
  if(NOT out MATCHES "${message}")
    fail("configuring with CMAKE_CXX_STANDARD=${standard} says: ${message}")
  endif()
  file(GLOB build_systems
    "${dir}/Makefile" "${dir}/build.ninja" "${dir}/*.sln" "${dir}/*.xcodeproj")
  if(build_systems)
    fail("CMAKE_CXX_STANDARD=${standard} leaves no build system; it left ${build_systems}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${dir}" RESULT_VARIABLE status
    OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    fail("cmake --build builds nothing that CMAKE_CXX_STANDARD=${standard} configured")
  endif()
endfunction()

# The newest standard that this CMake knows but cannot give with the compiler that it takes by
# default, as CMake reports them. Where CMake knows no feature of the compiler, the project checks
# no standard.
function(newest_not_given var)
  get_property(not_given GLOBAL PROPERTY CMAKE_CXX_KNOWN_FEATURES)
  list(FILTER not_given INCLUDE REGEX "^cxx_std_")
  include("${work_dir}/c++20/CMakeFiles/${CMAKE_VERSION}/CMakeCXXCompiler.cmake")
  if(NOT CMAKE_CXX_COMPILE_FEATURES)
    set(not_given "")
  endif()
  list(REMOVE_ITEM not_given ${CMAKE_CXX_COMPILE_FEATURES})
  set(newest "")
  if(not_given)
    list(GET not_given -1 newest)
    string(REPLACE "cxx_std_" "" newest "${newest}")
  else()
    message(STATUS "CMake ${CMAKE_VERSION} gives every C++ standard that it knows with "
      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  endif()
  set(${var} "${newest}" PARENT_SCOPE)
endfunction()

newest_not_given(standard)
if(standard)
  gives_no_build_system(${standard}
    "CMAKE_CXX_STANDARD is ${standard}, which CMake [^ ]+ cannot give")
endif()
# No CMake knows C++99.
gives_no_build_system(99 "CXX_STANDARD is set to invalid value '99'")
