# Precompiled headers. In the debug and sanitizer builds, reading GoogleTest's headers takes about
# a third of a test source's compile time, and a dozen Qt Widgets and Qt Test headers most of a
# window source's or window test's. Each such header set is compiled once and shared by the
# targets that include it:
#
#   kw_use_pch(target KIND gtest)      GoogleTest programs
#   kw_use_pch(target KIND widgets)    widget libraries
#   kw_use_pch(target KIND qtest [GTEST])
#                                      Qt Test programs (with GoogleTest too when GTEST is given)
#
# The first target of a set builds its header and later ones reuse it. A compiled header is only
# valid for sources compiled with the same options and with the same macros where the headers test
# them; what a target links brings options and macros of its own (a library's pkg-config flags, the
# Qt modules, a Qt Test program's folder), so a set is shared only by targets of one folder that
# link the same libraries: in practice a folder's test programs. GCC falls back to reading the
# headers (and -Winvalid-pch, which CMake adds, says so) where a compiled header does not fit.
# Only with GCC and outside the fuzz build (clang refuses a compiled header made with other macro
# definitions); -DKW_PCH=OFF turns it off, e.g. to find a source that misses an include of its own.
option(KW_PCH "Precompile the GoogleTest, Qt Test and Qt Widgets headers" ON)
set(KW_PCH_ON OFF)
if(KW_PCH AND NOT KW_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KW_PCH_ON ON)
  # ccache caches compiles that use a compiled header only when told that its macros and time
  # stamps may be ignored; set for this project's compiles alone.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros
        ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endif()

set(KW_PCH_GTEST <gtest/gtest.h> <chrono> <filesystem> <fstream> <thread>)
set(KW_PCH_WIDGETS
  <algorithm> <functional> <map> <memory> <stdexcept> <string> <vector>
  <QApplication> <QCheckBox> <QCloseEvent> <QComboBox> <QDialog> <QFileDialog> <QFrame>
  <QHBoxLayout> <QHeaderView> <QKeyEvent> <QLabel> <QLineEdit> <QListWidget> <QMenu> <QPainter>
  <QPlainTextEdit> <QPushButton> <QScrollBar> <QTabWidget> <QTimer> <QTreeWidget> <QVBoxLayout>
  <QWidget>)
set(KW_PCH_QTEST <QtTest/QtTest> ${KW_PCH_WIDGETS})

function(kw_use_pch target)
  cmake_parse_arguments(P "GTEST" "KIND" "" ${ARGN})
  if(NOT KW_PCH_ON)
    return()
  endif()
  if(P_KIND STREQUAL "gtest")
    set(headers ${KW_PCH_GTEST})
  elseif(P_KIND STREQUAL "widgets")
    set(headers ${KW_PCH_WIDGETS})
  elseif(P_KIND STREQUAL "qtest")
    set(headers ${KW_PCH_QTEST})
    if(P_GTEST)
      list(APPEND headers ${KW_PCH_GTEST})
    endif()
  else()
    message(FATAL_ERROR "kw_use_pch: unknown KIND '${P_KIND}'")
  endif()
  get_target_property(libs ${target} LINK_LIBRARIES)
  string(MD5 set_name "${P_KIND};${P_GTEST};${CMAKE_CURRENT_SOURCE_DIR};${libs}")
  set_property(DIRECTORY APPEND PROPERTY KW_PCH_SETS ${set_name})
  set_property(DIRECTORY APPEND PROPERTY KW_PCH_TARGETS_${set_name} ${target})
  set_property(DIRECTORY PROPERTY KW_PCH_HEADERS_${set_name} "${headers}")
  get_property(deferred DIRECTORY PROPERTY KW_PCH_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY KW_PCH_DEFERRED ON)
    cmake_language(DEFER CALL kw_apply_pch)
  endif()
endfunction()

# Run at the end of each folder that uses kw_use_pch. A set whose targets compile a single source
# between them would spend more on its compiled header than it saves, and gets none.
function(kw_apply_pch)
  get_property(sets DIRECTORY PROPERTY KW_PCH_SETS)
  list(REMOVE_DUPLICATES sets)
  foreach(set_name ${sets})
    get_property(targets DIRECTORY PROPERTY KW_PCH_TARGETS_${set_name})
    get_property(headers DIRECTORY PROPERTY KW_PCH_HEADERS_${set_name})
    set(sources "")
    foreach(t ${targets})
      get_target_property(srcs ${t} SOURCES)
      list(FILTER srcs INCLUDE REGEX "\\.cpp$")
      list(APPEND sources ${srcs})
    endforeach()
    list(LENGTH sources n)
    if(n LESS 2)
      continue()
    endif()
    foreach(t ${targets})
      if(NOT owner_${set_name})
        set(owner_${set_name} ${t})
        target_precompile_headers(${t} PRIVATE ${headers})
      else()
        target_precompile_headers(${t} REUSE_FROM ${owner_${set_name}})
      endif()
      # A test program's moc file is empty (its sources include their own moc output): loading
      # the compiled header into it would cost seconds for nothing.
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${t}_autogen/mocs_compilation.cpp
          PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()
