# The tolvane command, run as a user runs it: pytest drives the built
# program on files made by the example observation generator and by a small
# fixture writer built on the library.
if(TARGET tolvane_cli)
  add_executable(cli_fixture ${CMAKE_CURRENT_SOURCE_DIR}/cli/fixture.cpp)
  target_link_libraries(cli_fixture PRIVATE tolvane_test_support)
  add_test(NAME cli
    COMMAND ${PYTHON} -m pytest -q -p no:cacheprovider
            --ignore=${CMAKE_CURRENT_SOURCE_DIR}/cli/test_faults.py
            ${CMAKE_CURRENT_SOURCE_DIR}/cli)
  # The merge under signals, kills, full and read-only disks (mounted on
  # loop devices as root, skipped elsewhere): apart, to run beside the rest.
  add_test(NAME cli_faults
    COMMAND ${PYTHON} -m pytest -q -p no:cacheprovider -rs
            ${CMAKE_CURRENT_SOURCE_DIR}/cli/test_faults.py)
  # The Python modules of the build, where there are some, read outputs
  # back (conftest.read_back).
  set(TOLVANE_CLI_MODULES "")
  if(TARGET _oifile)
    set(TOLVANE_CLI_MODULES ";TOLVANE_PYTHON_MODULES=${CMAKE_BINARY_DIR}/python")
  endif()
  set_tests_properties(cli cli_faults PROPERTIES
    ENVIRONMENT "TOLVANE_CORPUS=${TOLVANE_CORPUS_DIR};TOLVANE=$<TARGET_FILE:tolvane_cli>;TOLVANE_OBSERVE=$<TARGET_FILE:observe>;TOLVANE_CLI_FIXTURE=$<TARGET_FILE:cli_fixture>;TOLVANE_MAN_PAGE=${CMAKE_SOURCE_DIR}/docs/tolvane.1${TOLVANE_CLI_MODULES}"
    TIMEOUT 300)
endif()
