# Fails when code above the platform layer includes an operating-system header. Run as
#   cmake -DSOURCES_FILE=<file listing the sources> [-DSTAMP=<file>] -P SeamCheck.cmake
# Allowed are the C++ standard headers (no extension) and the portable libraries the logic
# is built on; every system call goes through VelantoUtil/platform/.
set(allowed_libraries "^(jsmn\\.h|microhttpd\\.h|idn2\\.h|nettle/.+|gnutls/.+|fmt/.+)$")
file(STRINGS "${SOURCES_FILE}" sources)
set(offences "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*$" "\\1" header "${line}")
    if(NOT header MATCHES "^[a-z_]+$" AND NOT header MATCHES "${allowed_libraries}")
      string(APPEND offences "\n  ${source}: <${header}>")
    endif()
  endforeach()
endforeach()
if(offences)
  message(FATAL_ERROR "operating-system header outside VelantoUtil/platform/ (use the platform layer):${offences}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
