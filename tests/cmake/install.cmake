# cmake --install installs the program and its licence, and nothing else.
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

set(dir "${work_dir}/build")
configure("${dir}" Ninja)
run(COMMAND "${CMAKE_COMMAND}" --build "${dir}")
run(COMMAND "${CMAKE_COMMAND}" --install "${dir}" --prefix "${work_dir}/installed")
installs_only("${work_dir}/installed" bin/array-demo${exe} share/doc/array-demo/LICENSE)
file(SHA256 "${source_dir}/LICENSE" licence)
file(SHA256 "${work_dir}/installed/share/doc/array-demo/LICENSE" installed_licence)
if(NOT installed_licence STREQUAL licence)
  fail("the installed LICENSE is the licence")
endif()
writes_report("${work_dir}/installed/bin/array-demo${exe}")
