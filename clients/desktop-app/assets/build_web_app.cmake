# Runs the front-end build into OUT_DIR (cmake -P, from the asset-table build step).
#   WEB_APP_DIR  clients/web-app
#   OUT_DIR      the build output folder, private to this build tree
#   NPM          the npm program
#   API_ORIGIN, REALTIME_ORIGIN   the front-end's build settings (empty: the production origins)
#   TELEPHONY_MODE                where calls run (empty: the webview, as shipped)
#   APP_VERSION                   the product's version, which the front-end logs and reports
foreach(var WEB_APP_DIR OUT_DIR NPM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_web_app.cmake: ${var} is not set")
  endif()
endforeach()

if(NOT EXISTS "${WEB_APP_DIR}/node_modules/.package-lock.json")
  message(FATAL_ERROR "${WEB_APP_DIR}/node_modules is missing: run scripts/setup.sh (it runs npm ci)")
endif()

# Only what this build tree was configured with counts, never the caller's environment.
set(ENV{VELMARA_API_ORIGIN} "${API_ORIGIN}")
set(ENV{VELMARA_REALTIME_ORIGIN} "${REALTIME_ORIGIN}")
set(ENV{VELMARA_TELEPHONY_MODE} "${TELEPHONY_MODE}")
set(ENV{VELMARA_APP_VERSION} "${APP_VERSION}")
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${WEB_APP_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the front-end build failed (${result})")
endif()
