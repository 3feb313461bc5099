# Archive builders: zip through libzip, gzip through libarchive.
pkg_check_modules(TESTKIT_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(TESTKIT_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(velko_testkit PUBLIC PkgConfig::TESTKIT_LIBZIP PkgConfig::TESTKIT_LIBARCHIVE)
# The loopback HTTP server: the net client for callers' tests, cpp-httplib inside.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(velko_testkit PUBLIC velko_net PRIVATE PkgConfig::HTTPLIB)
# The fake runner implements the platform's runner interface.
target_link_libraries(velko_testkit PUBLIC velko_platform)
