# Letter icons: SVG through librsvg + cairo (text via fontconfig), PNG through libpng.
pkg_check_modules(ICON_LIBS REQUIRED IMPORTED_TARGET librsvg-2.0 cairo libpng fontconfig)
target_link_libraries(lumenary_core PUBLIC PkgConfig::ICON_LIBS)
# The resampler's loops dominate icon time; keep them optimised in Debug and sanitizer builds too.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/letter_icon.cc PROPERTIES COMPILE_OPTIONS -O3)
