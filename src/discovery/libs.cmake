# libplist reads Info.plist files in both the XML and the binary format.
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
target_link_libraries(lumenary_core PUBLIC PkgConfig::PLIST)
