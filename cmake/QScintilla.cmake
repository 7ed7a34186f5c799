# QScintilla for Qt 6, the editor control of the script windows. Debian's
# libqscintilla2-qt6-dev ships neither a CMake package nor a pkg-config file, so the header
# and library are found by name and wrapped as an imported target.
if(NOT TARGET Velkor::QScintilla)
  find_path(QSCINTILLA_INCLUDE_DIR Qsci/qsciscintilla.h
    PATH_SUFFIXES qt6 x86_64-linux-gnu/qt6 ${CMAKE_LIBRARY_ARCHITECTURE}/qt6)
  find_library(QSCINTILLA_LIBRARY NAMES qscintilla2_qt6)
  if(NOT QSCINTILLA_INCLUDE_DIR OR NOT QSCINTILLA_LIBRARY)
    message(FATAL_ERROR "QScintilla for Qt 6 not found: install libqscintilla2-qt6-dev")
  endif()
  add_library(Velkor::QScintilla UNKNOWN IMPORTED)
  set_target_properties(Velkor::QScintilla PROPERTIES
    IMPORTED_LOCATION ${QSCINTILLA_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${QSCINTILLA_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES "Qt6::Widgets;Qt6::PrintSupport")
endif()
