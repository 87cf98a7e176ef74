# The guide's example programs (the host in C and in C++, the C++ service): built against the
# library, run, their output compared with what the guide shows, and each host
# run once more under valgrind's memcheck with every possibly or definitely
# lost block an error.
# The installed-package test builds and runs them again from the package.
# The README's short host (readme_host.c) is built with them, not run.
set(NUV_GUIDE_EXAMPLES ${PROJECT_SOURCE_DIR}/docs/examples)
foreach(ex host model readme_host)
  add_executable(guide_${ex} ${NUV_GUIDE_EXAMPLES}/${ex}.c)
  target_link_libraries(guide_${ex} PRIVATE nuv_stats)
  set_target_properties(guide_${ex} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  nuv_target_flags(guide_${ex})
  target_compile_options(guide_${ex} PRIVATE -Werror)
  if(NUV_SANITIZE OR NUV_TSAN)
    # The sanitized C++ libraries need the C++ half of the sanitizer runtimes
    # (UBSan's type checks, TSan's new and delete), which clang links for a
    # C++ program only.
    set_target_properties(guide_${ex} PROPERTIES LINKER_LANGUAGE CXX)
  endif()
endforeach()
# The C++ programs, as C++17 (what nuv_stats.hpp asks of a host): the host
# again, the service with every kind, and the README's short host (built, not
# run).
foreach(ex host service readme_host)
  add_executable(guide_${ex}_cpp ${NUV_GUIDE_EXAMPLES}/${ex}.cpp)
  target_link_libraries(guide_${ex}_cpp PRIVATE nuv_stats)
  set_target_properties(guide_${ex}_cpp PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  nuv_target_flags(guide_${ex}_cpp)
  target_compile_options(guide_${ex}_cpp PRIVATE -Werror)
endforeach()

add_test(NAME guide_text COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_guide.sh
         ${PROJECT_SOURCE_DIR}/docs/guide.md ${NUV_GUIDE_EXAMPLES} ${PROJECT_SOURCE_DIR}/README.md)
add_test(NAME guide_model COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_model.sh
         $<TARGET_FILE:guide_model> ${NUV_GUIDE_EXAMPLES}/model.out)
add_test(NAME guide_host COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_host.sh $<TARGET_FILE:guide_host>)
add_test(NAME guide_host_cpp COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_host.sh $<TARGET_FILE:guide_host_cpp>)
# The service's worker thread writes its registry while the exporter's loop
# reads it: scraped by a real Prometheus (also under the sanitizers).
add_test(NAME guide_service_cpp COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../install/service_peer.py
         $<TARGET_FILE:guide_service_cpp>)
set_tests_properties(guide_text guide_model guide_host guide_host_cpp guide_service_cpp PROPERTIES LABELS guide
                     TIMEOUT 120)

if(NOT NUV_SANITIZE AND NOT NUV_TSAN)
  find_program(NUV_VALGRIND valgrind)
  if(NUV_VALGRIND)
    add_test(NAME memcheck.guide_host COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_host.sh $<TARGET_FILE:guide_host>
             ${NUV_VALGRIND} --quiet --leak-check=full --errors-for-leak-kinds=definite,possible --error-exitcode=1)
    add_test(NAME memcheck.guide_host_cpp COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_host.sh
             $<TARGET_FILE:guide_host_cpp> ${NUV_VALGRIND} --quiet --leak-check=full
             --errors-for-leak-kinds=definite,possible --error-exitcode=1)
    set_tests_properties(memcheck.guide_host memcheck.guide_host_cpp PROPERTIES LABELS memcheck TIMEOUT 300)
  endif()
endif()
