# One letter icon against rsvg-convert + ImageMagick + png2icns on the same SVG.
find_package(benchmark REQUIRED)
add_executable(letter_icon_bench ${CMAKE_CURRENT_LIST_DIR}/letter_icon_bench.cc)
target_link_libraries(letter_icon_bench PRIVATE lumenary_icon benchmark::benchmark lumenary_warnings)
