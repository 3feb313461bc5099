# The loopback HTTP server: the net client for callers' tests, cpp-httplib inside.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(velko_testkit PUBLIC velko_net PRIVATE PkgConfig::HTTPLIB)
