# Data-folder sizes against `du`, cache purge against `rm -rf`, on the same trees.
add_executable(cache_purge_bench ${CMAKE_CURRENT_LIST_DIR}/cache_purge_bench.cc)
target_link_libraries(cache_purge_bench PRIVATE lumenary_maintenance lumenary_warnings)
