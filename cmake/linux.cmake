# The Linux launcher: GTK 3, WebKitGTK loaded when a page is first shown, POSIX.
include(${CMAKE_CURRENT_LIST_DIR}/release.cmake)
find_package(PkgConfig REQUIRED)

# POSIX side of the host: sockets, processes, files. No GTK here, so the
# network code can be tested without a display.
file(GLOB QUENWICK_POSIX_SOURCES CONFIGURE_DEPENDS host/linux/posix_*.cpp)
add_library(quenwick_posix STATIC ${QUENWICK_POSIX_SOURCES})
# glibc before 2.34 keeps pthread_sigmask in libpthread.
find_package(Threads REQUIRED)
target_link_libraries(quenwick_posix PUBLIC quenwick_core Threads::Threads)

if(QUENWICK_GUI)
  add_subdirectory(resources)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  # 4.1 (libsoup 3) where there is one; Debian 11 has only 4.0. The launcher
  # uses the same few calls of either, and loads whichever the player has.
  pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
  if(NOT WEBKIT_FOUND)
    pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.0)
  endif()
  file(GLOB QUENWICK_GTK_SOURCES CONFIGURE_DEPENDS host/linux/gtk_*.cpp)
  add_library(quenwick_gtk STATIC ${QUENWICK_GTK_SOURCES})
  # WebKit's headers only: the library is loaded when a page is first shown.
  target_include_directories(quenwick_gtk SYSTEM PRIVATE ${WEBKIT_INCLUDE_DIRS})
  target_link_libraries(quenwick_gtk PUBLIC quenwick_posix PkgConfig::GTK3 quenwick_resources
                        ${CMAKE_DL_LIBS})

  add_executable(quenwick app/main_linux.cpp)
  target_link_libraries(quenwick PRIVATE quenwick_gtk)
  set_target_properties(quenwick PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

  add_executable(quenwick-demo-game demo/game.cpp)
  target_link_libraries(quenwick-demo-game PRIVATE PkgConfig::GTK3)
  set_target_properties(quenwick-demo-game PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()

# --- quenwick-check: the publisher's look at what the launcher will do with a
# tavro.ini and its options server (check/). No GTK: it shows no window.
file(GLOB QUENWICK_CHECK_SOURCES CONFIGURE_DEPENDS check/*.cpp)
list(FILTER QUENWICK_CHECK_SOURCES EXCLUDE REGEX "check/main_[a-z]+\\.cpp$")
add_library(quenwick_check STATIC ${QUENWICK_CHECK_SOURCES})
target_link_libraries(quenwick_check PUBLIC quenwick_core)
add_executable(quenwick-check check/main_linux.cpp)
target_link_libraries(quenwick-check PRIVATE quenwick_check quenwick_posix)
set_target_properties(quenwick-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
