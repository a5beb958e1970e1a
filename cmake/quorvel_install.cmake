# Installation and packages. Components: `quorvel` (library, headers, CMake
# and pkg-config files, the command-line program) and `mex` (the Octave MEX
# modules and .m functions, in <libdir>/quorvel/mex).
include(CMakePackageConfigHelpers)
include(cmake/public_headers.cmake)

set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)

quorvel_stage_public_headers(${PROJECT_BINARY_DIR}/installed_include)
install(DIRECTORY ${PROJECT_BINARY_DIR}/installed_include/quorvel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT quorvel)

install(TARGETS quorvel EXPORT quorvelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT quorvel NAMELINK_COMPONENT quorvel
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT quorvel)
install(EXPORT quorvelTargets NAMESPACE quorvel:: DESTINATION ${QUORVEL_CMAKE_DIR} COMPONENT quorvel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorvelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/quorvelConfig.cmake INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
# Before 1.0 a new minor version may change the interface, after it a new
# major one (as the soname says).
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(QUORVEL_COMPATIBILITY SameMinorVersion)
else()
  set(QUORVEL_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake COMPATIBILITY ${QUORVEL_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/quorvelConfig.cmake ${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
        DESTINATION ${QUORVEL_CMAKE_DIR} COMPONENT quorvel)

# quorvel.pc names the prefix it is installed under (cmake --install
# --prefix, or /usr in the packages), filled in when it is installed.
if(QUORVEL_SHARED)
  set(QUORVEL_PC_PRIVATE "")
else()
  set(QUORVEL_PC_PRIVATE "-pthread")
endif()
set(QUORVEL_PC_PREFIX "@QUORVEL_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvel.pc.in ${PROJECT_BINARY_DIR}/quorvel.pc.in @ONLY)
install(CODE "
  set(QUORVEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/quorvel.pc.in\" \"${PROJECT_BINARY_DIR}/installed_pc/quorvel.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/installed_pc/quorvel.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
" COMPONENT quorvel)

if(TARGET quorvel_cli)
  set_target_properties(quorvel_cli PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS quorvel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quorvel)
  # Opened by the program on its first image (image_io_backend_loader.h).
  install(TARGETS quorvel_image_io_oiio LIBRARY DESTINATION ${QUORVEL_IMAGE_IO_MODULE_DIR} COMPONENT quorvel)
endif()

# cpack -G DEB: quorvel_<version>_<arch>.deb and quorvel-mex_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "quorvel")
set(CPACK_PACKAGE_CONTACT "quorvel developers <quorvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Colour image denoiser by collaborative filtering of similar blocks")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quorvel)
if(TARGET quorvel_mex_help)
  list(APPEND CPACK_COMPONENTS_ALL mex)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_QUORVEL_PACKAGE_NAME quorvel)
set(CPACK_DEBIAN_QUORVEL_PACKAGE_SECTION libdevel)
# The CMake package finds Highway through its CMake files, and pkg-config
# builds need its headers.
set(CPACK_DEBIAN_QUORVEL_PACKAGE_DEPENDS "libhwy-dev")
set(CPACK_COMPONENT_QUORVEL_DESCRIPTION "quorvel library, headers, CMake and pkg-config files, and the quorvel command")
set(CPACK_DEBIAN_MEX_PACKAGE_NAME quorvel-mex)
set(CPACK_DEBIAN_MEX_PACKAGE_DEPENDS "octave")
set(CPACK_COMPONENT_MEX_DESCRIPTION "quorvel MEX modules and functions for GNU Octave, in /usr/${CMAKE_INSTALL_LIBDIR}/quorvel/mex")
include(CPack)
