# The C tests, and a merge round trip through the Python modules, under
# valgrind's leak check: no block of the library's own may be lost on any
# path, the failure paths included. valgrind.supp passes over only what the
# Python interpreter keeps for the life of the process. The sanitizer build
# has LeakSanitizer for the same, so these run in the plain build only.
find_program(TOLVANE_VALGRIND valgrind)
if(TOLVANE_VALGRIND AND NOT TOLVANE_SANITIZE AND NOT TOLVANE_FUZZ)
  set(TOLVANE_VALGRIND_COMMAND ${TOLVANE_VALGRIND} --quiet --leak-check=full
      --errors-for-leak-kinds=definite,possible --error-exitcode=1
      --num-callers=30
      --suppressions=${CMAKE_CURRENT_SOURCE_DIR}/valgrind.supp)

  file(GLOB TOLVANE_VALGRIND_C_TESTS CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(src ${TOLVANE_VALGRIND_C_TESTS})
    get_filename_component(name ${src} NAME_WE)
    add_test(NAME valgrind_${name}
             COMMAND ${TOLVANE_VALGRIND_COMMAND} $<TARGET_FILE:${name}>)
    set_tests_properties(valgrind_${name} PROPERTIES LABELS valgrind
                         TIMEOUT 300)
  endforeach()

  # The lossless merge of files on every path its tests take, failures
  # (cut files, a compressed input past its bound, refused conflicts)
  # included.
  add_test(NAME valgrind_test_lossless
           COMMAND ${TOLVANE_VALGRIND_COMMAND} $<TARGET_FILE:test_lossless>)
  set_tests_properties(valgrind_test_lossless PROPERTIES LABELS valgrind
                       TIMEOUT 300)

  if(TARGET _tolvane AND TARGET _oifile)
    # Python's own allocator hands out memory in arenas that valgrind cannot
    # see into; with plain malloc every object is a block of its own.
    add_test(NAME valgrind_python_merge
      COMMAND ${TOLVANE_VALGRIND_COMMAND} ${PYTHON}
              ${CMAKE_CURRENT_SOURCE_DIR}/python/valgrind_merge.py
              $<TARGET_FILE:observe>)
    set_tests_properties(valgrind_python_merge PROPERTIES
      ENVIRONMENT "PYTHONPATH=${CMAKE_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1;PYTHONMALLOC=malloc"
      LABELS valgrind
      TIMEOUT 300)
  endif()
endif()
