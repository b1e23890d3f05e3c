# The desktop program against Debian's MiniBrowser on the same page: time to the first painted
# page and memory of the whole process tree. Run build/<preset>/bench/shell_startup_bench.
pkg_check_modules(BENCH_X11 REQUIRED IMPORTED_TARGET x11)
add_executable(paint_probe ${CMAKE_CURRENT_LIST_DIR}/paint_probe.cc)
target_link_libraries(paint_probe PRIVATE PkgConfig::BENCH_X11 lumenary_warnings)
configure_file(${CMAKE_CURRENT_LIST_DIR}/shell_startup_bench.sh.in ${CMAKE_CURRENT_BINARY_DIR}/shell_startup_bench.sh.gen
               @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/shell_startup_bench INPUT
     ${CMAKE_CURRENT_BINARY_DIR}/shell_startup_bench.sh.gen FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                                                             GROUP_READ GROUP_EXECUTE WORLD_READ
                                                                             WORLD_EXECUTE)
