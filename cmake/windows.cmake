# The Windows launcher, cross-built with mingw-w64 (cmake/mingw-w64.cmake):
# one static exe that imports only DLLs every Windows 10 has.
enable_language(RC)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)
include(${CMAKE_CURRENT_LIST_DIR}/release.cmake)
# No libstdc++, libgcc or winpthread DLLs beside the exe.
add_link_options(-static -static-libgcc -static-libstdc++)
# No link time in the PE header (the same source links to the same bytes), and
# marked as aware of Remote Desktop sessions, so that Windows does not put a
# compatibility layer under it on a terminal server.
add_link_options(-Wl,--no-insert-timestamp -Wl,--tsaware)

# The name look-up of the portable resolver is Winsock's.
target_link_libraries(quenwick_core PUBLIC ws2_32)

# Microsoft's WebView2 SDK (NuGet Microsoft.Web.WebView2, pinned in
# scripts/webview2-sdk): WebView2.h to build against, WebView2Loader.dll to
# ship beside the exe. `scripts/install-deps windows` fetches it; so does a
# configure that finds it missing.
set(QUENWICK_WEBVIEW2_SDK ${CMAKE_BINARY_DIR}/webview2-sdk CACHE PATH
    "Microsoft.Web.WebView2, unpacked by scripts/webview2-sdk")
if(NOT EXISTS ${QUENWICK_WEBVIEW2_SDK}/include/WebView2.h)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/webview2-sdk ${QUENWICK_WEBVIEW2_SDK}
                  RESULT_VARIABLE sdk_status)
  if(NOT sdk_status EQUAL 0)
    message(FATAL_ERROR "The WebView2 SDK is missing and scripts/webview2-sdk could not fetch it")
  endif()
endif()

file(GLOB QUENWICK_WINDOWS_SOURCES CONFIGURE_DEPENDS host/windows/win_*.cpp)
add_library(quenwick_windows STATIC ${QUENWICK_WINDOWS_SOURCES})
# SYSTEM: WebView2.h is MIDL's, with MSVC's pragmas.
target_include_directories(quenwick_windows SYSTEM PRIVATE ${QUENWICK_WEBVIEW2_SDK}/include)
target_include_directories(quenwick_windows PRIVATE ${QUENWICK_EMBED_DIR})
add_dependencies(quenwick_windows quenwick_embedded)
target_link_libraries(quenwick_windows PUBLIC quenwick_core ws2_32 shell32 ole32
                      windowscodecs user32 gdi32 uuid)

if(QUENWICK_GUI)
  configure_file(host/windows/quenwick.rc.in ${CMAKE_BINARY_DIR}/quenwick.rc @ONLY)
  add_executable(quenwick WIN32 app/main_windows.cpp ${CMAKE_BINARY_DIR}/quenwick.rc)
  target_include_directories(quenwick PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(quenwick PRIVATE -municode)
  target_link_libraries(quenwick PRIVATE quenwick_windows)
  set_target_properties(quenwick PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # The loader goes beside the exe, where the launcher looks for it.
  add_custom_command(TARGET quenwick POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUENWICK_WEBVIEW2_SDK}/x64/WebView2Loader.dll
            ${CMAKE_BINARY_DIR}/WebView2Loader.dll)
endif()


# --- quenwick-check.exe: the publisher's look at what the launcher will do
# with a tavro.ini and its options server (check/). A console program.
file(GLOB QUENWICK_CHECK_SOURCES CONFIGURE_DEPENDS check/*.cpp)
list(FILTER QUENWICK_CHECK_SOURCES EXCLUDE REGEX "check/main_[a-z]+\\.cpp$")
add_library(quenwick_check STATIC ${QUENWICK_CHECK_SOURCES})
target_link_libraries(quenwick_check PUBLIC quenwick_core)
add_executable(quenwick-check check/main_windows.cpp)
target_link_options(quenwick-check PRIVATE -municode)
target_link_libraries(quenwick-check PRIVATE quenwick_check quenwick_windows)
set_target_properties(quenwick-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
