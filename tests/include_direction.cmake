# Fails when a file includes a folder its folder must not depend on.
# Fronts (cli, mex, python) -> image_io -> denoise -> stage modules -> core:
# image_io reads and writes image files (and streams a file through both
# stages) for the fronts and names none of them; no front names another.
set(rules
  "core|thr_module/|wiener_module/|denoise/|image_io/|cli/|mex/"
  "thr_module|wiener_module/|denoise/|image_io/|cli/|mex/"
  "wiener_module|thr_module/|denoise/|image_io/|cli/|mex/"
  "denoise|image_io/|cli/|mex/"
  "image_io|cli/|mex/|python/"
  "python|cli/|mex/")
set(failures "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(POP_FRONT parts folder)
  file(GLOB sources ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      foreach(forbidden IN LISTS parts)
        if(line MATCHES "^#include \"${forbidden}")
          string(APPEND failures "${source}: ${line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "includes against the dependency direction:\n${failures}")
endif()
