# Fails unless the header's list of failure messages is exactly the set of
# texts the engine sets as its last error: a host matches on these texts, so
# the header must not name one the engine never gives, nor miss one it does.
file(READ ${HEADER} header)
string(REGEX MATCH "The failure messages[^\n]*\n(( \\*   \"[^\"\n]*\"\n)+)" block "${header}")
if(NOT block)
  message(FATAL_ERROR "no list of failure messages in ${HEADER}")
endif()
string(REGEX MATCHALL "\"[^\"\n]*\"" listed "${CMAKE_MATCH_1}")

file(READ ${STATE} state)
string(REGEX MATCHALL "MSG_[A-Z_]+\\[\\] = \"[^\"\n]*\"" definitions "${state}")
set(defined "")
foreach(definition IN LISTS definitions)
  string(REGEX MATCH "\"[^\"]*\"" text "${definition}")
  list(APPEND defined "${text}")
endforeach()
if(NOT defined)
  message(FATAL_ERROR "no MSG_ texts in ${STATE}")
endif()

list(SORT listed)
list(SORT defined)
if(NOT listed STREQUAL defined)
  message(FATAL_ERROR "failure messages differ:\n  header: ${listed}\n  engine: ${defined}")
endif()
list(LENGTH defined count)
message(STATUS "the header lists the engine's ${count} failure messages")
