# cmake -D dir=DIR -D flag=FLAG -P every-command-has.cmake fails unless every compile command of
# the build in DIR has FLAG.
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")
every_command_has("${dir}" "${flag}")
