# Integration tests against the real Prometheus server, push gateway and
# promtool (Debian's packages), driven through the demo host.
if(NUV_BUILD_TOOLS)
  foreach(peer scrape push push_native promtool http cli loops native threads remote_write remote_write_refused
    gathered_native)
    add_test(NAME peer_${peer}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/peers/peer_test.py ${peer} $<TARGET_FILE:nuv_stats_demo>)
    set_tests_properties(peer_${peer} PROPERTIES LABELS peer TIMEOUT 180)
  endforeach()

  # The log files of the file logger after a crash or a full disk, and their
  # repair tool (built beside the demo).
  foreach(peer logfix crash diskfull)
    add_test(NAME peer_${peer}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/peers/peer_test.py ${peer} $<TARGET_FILE:nuv_stats_demo>)
    set_tests_properties(peer_${peer} PROPERTIES LABELS peer TIMEOUT 180)
  endforeach()
endif()
