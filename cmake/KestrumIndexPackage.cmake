# Installing the library for other programs: the shared library and its public headers, a
# pkg-config file (kestrum.pc) and a CMake package (find_package(KestrumIndex), target
# KestrumIndex::KestrumIndex).
include(CMakePackageConfigHelpers)

install(TARGETS KestrumIndex EXPORT KestrumIndexTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kestrum ${PROJECT_SOURCE_DIR}/include/host
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

set(KI_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KestrumIndex)
install(EXPORT KestrumIndexTargets NAMESPACE KestrumIndex:: DESTINATION ${KI_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestrumIndexConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/KestrumIndexConfig.cmake
                              INSTALL_DESTINATION ${KI_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestrumIndexConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestrumIndexConfig.cmake
              ${PROJECT_BINARY_DIR}/KestrumIndexConfigVersion.cmake
        DESTINATION ${KI_PACKAGE_DIR})

# pkg-config: paths relative to the prefix the file is installed under, so a staged install
# (DESTDIR, or a prefix chosen at install time) still finds its own headers and library.
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrum.pc.in ${PROJECT_BINARY_DIR}/kestrum.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrum.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
