# Release builds that rebuild bit for bit: scripts/dist and scripts/dist-windows
# configure with -DQUENWICK_REPRODUCIBLE=ON, and the binaries then hold no
# source or build folder (__FILE__, debug information). Off by default, so that
# a developer's debugger still finds the sources.
option(QUENWICK_REPRODUCIBLE "Write the source and build folders as . into the binaries" OFF)
if(QUENWICK_REPRODUCIBLE)
  foreach(lang C CXX)
    # The last map that matches wins: the build folder, often inside the
    # source folder, comes second.
    string(APPEND CMAKE_${lang}_FLAGS
           " -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
  endforeach()
endif()
