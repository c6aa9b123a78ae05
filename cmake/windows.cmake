# The Windows launcher, cross-built with mingw-w64 (cmake/mingw-w64.cmake):
# one static exe that imports only DLLs every Windows 10 has.
enable_language(RC)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)
# No libstdc++, libgcc or winpthread DLLs beside the exe.
add_link_options(-static -static-libgcc -static-libstdc++)

# The name look-up of the portable resolver is Winsock's.
target_link_libraries(quenwick_core PUBLIC ws2_32)

file(GLOB QUENWICK_WINDOWS_SOURCES CONFIGURE_DEPENDS host/windows/win_*.cpp)
add_library(quenwick_windows STATIC ${QUENWICK_WINDOWS_SOURCES})
target_link_libraries(quenwick_windows PUBLIC quenwick_core ws2_32 iphlpapi shell32 ole32
                      windowscodecs user32 gdi32 uuid)

if(QUENWICK_GUI)
  configure_file(host/windows/quenwick.rc.in ${CMAKE_BINARY_DIR}/quenwick.rc @ONLY)
  add_executable(quenwick WIN32 app/main_windows.cpp ${CMAKE_BINARY_DIR}/quenwick.rc)
  target_include_directories(quenwick PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(quenwick PRIVATE -municode)
  target_link_libraries(quenwick PRIVATE quenwick_windows)
  set_target_properties(quenwick PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()

