# Installs the build tree into a scratch prefix and builds a C consumer
# against it through pkg-config and find_package.
add_test(NAME install_package COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_package PROPERTIES LABELS install TIMEOUT 300)
