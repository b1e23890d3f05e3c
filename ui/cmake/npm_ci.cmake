# Installs the page's locked npm packages when they are missing or the lock file changed.
# Arguments: UI_DIR, NPM, STAMP.
set(marker "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${marker}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${marker}")
  message(STATUS "npm ci in ${UI_DIR}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error WORKING_DIRECTORY "${UI_DIR}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${result}); is the npm registry reachable?")
  endif()
  file(TOUCH "${STAMP}")
endif()
if(NOT EXISTS "${STAMP}")
  file(TOUCH "${STAMP}")
endif()
