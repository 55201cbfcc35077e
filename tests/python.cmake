# The Python modules, tested with pytest from the build's python/ folder,
# one CTest test per file. They need the example programs: observe makes
# their input files, merge_files is the C merge they are compared with.
if(TARGET _tolvane AND TARGET _oifile)
  file(GLOB TOLVANE_PYTHON_TESTS CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/python/test_*.py)
  foreach(test ${TOLVANE_PYTHON_TESTS})
    get_filename_component(name ${test} NAME_WE)
    add_test(NAME python_${name}
      COMMAND ${PYTHON} -m pytest -q -p no:cacheprovider ${test})
    set_tests_properties(python_${name} PROPERTIES
      ENVIRONMENT "PYTHONPATH=${CMAKE_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1;TOLVANE_EXAMPLES=${CMAKE_BINARY_DIR}/examples"
      LABELS python
      TIMEOUT 120)
  endforeach()
endif()
