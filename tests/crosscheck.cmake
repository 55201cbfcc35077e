# Files written by the library, read by software that owes it nothing:
# astropy must find the values the library held, and fitsverify no error.
# crosscheck_dump writes each file with a JSON account of the dataset; the
# pytest module in crosscheck/ compares the two. Not part of the sanitizer
# run: the Python side is not what it checks.
add_executable(crosscheck_dump ${CMAKE_CURRENT_SOURCE_DIR}/crosscheck/oi_dump.cpp)
target_link_libraries(crosscheck_dump PRIVATE tolvane_test_support)

add_test(NAME crosscheck_independent_readers
  COMMAND ${PYTHON} -m pytest -q -p no:cacheprovider
          ${CMAKE_CURRENT_SOURCE_DIR}/crosscheck)
set_tests_properties(crosscheck_independent_readers PROPERTIES
  ENVIRONMENT "TOLVANE_CROSSCHECK_DUMP=$<TARGET_FILE:crosscheck_dump>;TOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;TOLVANE=$<TARGET_FILE:tolvane_cli>")
