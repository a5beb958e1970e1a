# The arithmetic is fixed to the last bit: no contraction into FMA, no
# reassociation. -O2 keeps IEEE semantics; no fast-math or unsafe-math flags.
set(QUORVEL_FP_FLAGS -ffp-contract=off -fno-fast-math)
# The vector kernels are built for SSSE3 up to AVX-512 (HWY_AVX3); with
# QUORVEL_AVX512 off, an AVX-512 machine runs the AVX2 kernels (the same
# bits, as every set gives). 384: HWY_AVX3_DL | HWY_AVX3.
set(QUORVEL_TARGET_DEFINITIONS "")
if(NOT QUORVEL_AVX512)
  set(QUORVEL_TARGET_DEFINITIONS HWY_DISABLED_TARGETS=384)
endif()
set(QUORVEL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# Puts the flags on the compiled targets of `directory` and its
# subdirectories; set on the targets, they reach neither a parent project
# nor the programs that link the installed library.
function(quorvel_apply_build_flags directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${QUORVEL_FP_FLAGS} -Wall -Wextra)
      target_compile_definitions(${target} PRIVATE ${QUORVEL_TARGET_DEFINITIONS})
      if(QUORVEL_SANITIZE)
        target_compile_options(${target} PRIVATE ${QUORVEL_SANITIZE_FLAGS})
        if(NOT type STREQUAL "OBJECT_LIBRARY" AND NOT type STREQUAL "STATIC_LIBRARY")
          target_link_options(${target} PRIVATE -fsanitize=address,undefined)
        endif()
      endif()
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    quorvel_apply_build_flags(${subdirectory})
  endforeach()
endfunction()
