# The shared library's exported symbols against the public headers.
add_test(NAME exports
  COMMAND ${PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/exports/check_exports.py
          $<TARGET_FILE:tolvane>
          ${CMAKE_SOURCE_DIR}/include/tolvane/exchange.h
          ${CMAKE_SOURCE_DIR}/include/tolvane/oifile.h
          ${CMAKE_SOURCE_DIR}/include/tolvane/oiselect.h
          ${CMAKE_SOURCE_DIR}/include/tolvane/filemerge.h
          ${CMAKE_SOURCE_DIR}/include/tolvane/filecheck.h
          ${CMAKE_SOURCE_DIR}/include/tolvane/streamahead.h
          ${CMAKE_SOURCE_DIR}/include/tolvane/tolvane.h)
