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
      ENVIRONMENT "TOLVANE_CORPUS=${TOLVANE_CORPUS_DIR};PYTHONPATH=${CMAKE_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1;TOLVANE_EXAMPLES=${CMAKE_BINARY_DIR}/examples"
      LABELS python
      TIMEOUT 120)
  endforeach()
  # The checks without pytest that make test also runs with Python 2.7
  # (Makefile), here with this interpreter.
  add_test(NAME python_portable
    COMMAND ${PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/python/portable.py)
  set_tests_properties(python_portable PROPERTIES
    ENVIRONMENT "TOLVANE_CORPUS=${TOLVANE_CORPUS_DIR};PYTHONPATH=${CMAKE_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1;TOLVANE_EXAMPLES=${CMAKE_BINARY_DIR}/examples"
    LABELS python
    TIMEOUT 120)
endif()

# The tables' arrays after their dataset is released, under valgrind's
# memcheck: any read of freed or uninitialised memory fails the test. Its
# leak check stays off, since numpy keeps blocks to the end that valgrind
# counts as lost; the modules' own leaks are valgrind_python_merge's.
find_program(TOLVANE_VALGRIND valgrind)
if(TARGET _tolvane AND TARGET _oifile AND TOLVANE_VALGRIND AND
   NOT TOLVANE_SANITIZE AND NOT TOLVANE_FUZZ)
  add_test(NAME valgrind_python_tables
    COMMAND ${TOLVANE_VALGRIND} --quiet --leak-check=no --error-exitcode=1
            --num-callers=30 ${PYTHON}
            ${CMAKE_CURRENT_SOURCE_DIR}/python/valgrind_tables.py
            $<TARGET_FILE:observe>)
  set_tests_properties(valgrind_python_tables PROPERTIES
    ENVIRONMENT "TOLVANE_CORPUS=${TOLVANE_CORPUS_DIR};PYTHONPATH=${CMAKE_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1;PYTHONMALLOC=malloc"
    LABELS valgrind
    TIMEOUT 300)
  # The arrays of oifile.open's tables, views of the bytes read or given,
  # after the file is closed, dropped and removed.
  add_test(NAME valgrind_python_reader
    COMMAND ${TOLVANE_VALGRIND} --quiet --leak-check=no --error-exitcode=1
            --num-callers=30 ${PYTHON}
            ${CMAKE_CURRENT_SOURCE_DIR}/python/valgrind_reader.py
            $<TARGET_FILE:observe>)
  set_tests_properties(valgrind_python_reader PROPERTIES
    ENVIRONMENT "TOLVANE_CORPUS=${TOLVANE_CORPUS_DIR};PYTHONPATH=${CMAKE_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1;PYTHONMALLOC=malloc"
    LABELS valgrind
    TIMEOUT 300)
endif()

# The venv installs build the modules twice.
if(TEST python_test_install)
  set_tests_properties(python_test_install PROPERTIES TIMEOUT 900)
endif()
