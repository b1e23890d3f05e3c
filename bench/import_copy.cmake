# The profile import copy against `cp -a --reflink=auto` on the same tree.
add_executable(import_copy_bench ${CMAKE_CURRENT_LIST_DIR}/import_copy_bench.cc)
target_link_libraries(import_copy_bench PRIVATE lumenary_process lumenary_warnings)
