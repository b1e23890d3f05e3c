# The command line's start-up and peak memory against jq.
add_executable(cli_startup_bench ${CMAKE_CURRENT_LIST_DIR}/cli_startup_bench.cc)
target_link_libraries(cli_startup_bench PRIVATE lumenary_core lumenary_warnings)
target_compile_definitions(cli_startup_bench PRIVATE LUMENARY_CLI="$<TARGET_FILE:lumenary>")
add_dependencies(cli_startup_bench lumenary)
