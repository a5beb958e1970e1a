# The library `quorvel` (alias quorvel::quorvel): the objects of the four
# folders, shared with a soname or static. The usage requirements it passes
# on are its own: the public headers (include/, and for the fronts built
# here the folders' headers), C++20, Highway and Threads.
if(QUORVEL_SHARED)
  add_library(quorvel SHARED)
else()
  add_library(quorvel STATIC)
endif()
add_library(quorvel::quorvel ALIAS quorvel)
target_sources(quorvel PRIVATE $<TARGET_OBJECTS:quorvel_core> $<TARGET_OBJECTS:quorvel_thr>
                               $<TARGET_OBJECTS:quorvel_wiener> $<TARGET_OBJECTS:quorvel_denoise>)
# Before 1.0 every minor version may change the interface (the package's
# version file says the same): the soname names major and minor.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(QUORVEL_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(QUORVEL_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
set_target_properties(quorvel PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${QUORVEL_SOVERSION})
target_compile_features(quorvel PUBLIC cxx_std_20)
target_include_directories(quorvel PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                          $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
                                          $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                          $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
find_package(Threads REQUIRED)
find_package(hwy CONFIG REQUIRED)
target_link_libraries(quorvel PUBLIC hwy::hwy Threads::Threads)

configure_file(${PROJECT_SOURCE_DIR}/include/quorvel/version.h.in ${PROJECT_BINARY_DIR}/include/quorvel/version.h @ONLY)

# The MEX modules carry the library inside them (Octave opens them on their
# own), from the same objects.
if(QUORVEL_SHARED)
  add_library(quorvel_embedded STATIC $<TARGET_OBJECTS:quorvel_core> $<TARGET_OBJECTS:quorvel_thr>
                                      $<TARGET_OBJECTS:quorvel_wiener> $<TARGET_OBJECTS:quorvel_denoise>)
  target_link_libraries(quorvel_embedded PUBLIC quorvel_denoise quorvel_thr quorvel_wiener quorvel_core)
else()
  add_library(quorvel_embedded ALIAS quorvel)
endif()
