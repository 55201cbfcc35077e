# The shared library's exported symbols against the public headers.
add_test(NAME exports
  COMMAND ${PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/exports/check_exports.py
          $<TARGET_FILE:tolvane>
          ${CMAKE_SOURCE_DIR}/library/exchange.h
          ${CMAKE_SOURCE_DIR}/library/oifile.h
          ${CMAKE_SOURCE_DIR}/library/oiselect.h
          ${CMAKE_SOURCE_DIR}/library/filemerge.h
          ${CMAKE_SOURCE_DIR}/library/filecheck.h
          ${CMAKE_SOURCE_DIR}/library/streamahead.h
          ${CMAKE_SOURCE_DIR}/library/tolvane.h)
