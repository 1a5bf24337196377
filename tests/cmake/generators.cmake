# Ninja Multi-Config builds and installs Release; the README's first command works with Ninja.
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

set(dir "${work_dir}/multi-config")
configure("${dir}" "Ninja Multi-Config")
run(COMMAND "${CMAKE_COMMAND}" --build "${dir}")
if(NOT EXISTS "${dir}/Release/array-demo${exe}")
  fail("a multi-config build makes Release by default")
endif()
writes_report("${dir}/Release/array-demo${exe}")
run(COMMAND "${CMAKE_COMMAND}" --install "${dir}" --prefix "${dir}/installed")
installs_only("${dir}/installed" bin/array-demo${exe} share/doc/array-demo/LICENSE)

# The README's first command, in a new copy of the tree, with CMAKE_GENERATOR=Ninja as on a
# machine without Make.
set(tree "${work_dir}/tree")
copy_tree("${tree}")
set(ENV{CMAKE_GENERATOR} Ninja)
run_readme_command("Build and run" "${tree}" out)
ends_in_report("${out}" "with Ninja, what the README's first command prints ends in the report")
if(NOT EXISTS "${tree}/build/default/build.ninja")
  fail("with CMAKE_GENERATOR=Ninja, the README's first command builds with Ninja")
endif()
