# Fails unless the library defines exactly the twelve uptime_* functions and
# the six added in version 1.1, the three of a batch, the two that save
# only what changed and the two of check options added in version 1.2.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  # The linker's own markers are not code of the engine.
  if(name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    continue()
  endif()
  list(APPEND found "${name}")
endforeach()
list(SORT found)
set(expected uptime_batch_abort uptime_batch_begin uptime_batch_commit uptime_check_now uptime_check_now_reason uptime_engine_cleanup uptime_engine_cleanup_changed uptime_engine_init
  uptime_engine_version uptime_get_heartbeats_detail_json uptime_get_heartbeats_json
  uptime_get_monitor_json uptime_get_monitor_options_json uptime_get_percent_90d uptime_heartbeat_record uptime_heartbeat_record_reason
  uptime_last_error uptime_monitor_add uptime_monitor_delete uptime_monitor_set_options uptime_monitor_update
  uptime_monitors_list_json uptime_save_changed uptime_save_state uptime_set_webhook_url)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
message(STATUS "exactly the twenty-five functions are exported")
