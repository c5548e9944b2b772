# npm ci of the OPC UA client tests' node-opcua into the build tree, from
# the committed lock file. A failure (no network, no registry) is a warning:
# the build goes on, the client tests then skip (or fail in CI), and the
# next build tries again, since the stamp is written only on success.
#   cmake -DNPM=... -DSRC=<client sources> -DDIR=<build folder> -DSTAMP=<file> -P install_client.cmake
file(MAKE_DIRECTORY ${DIR})
file(COPY ${SRC}/package.json ${SRC}/package-lock.json DESTINATION ${DIR})
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
if(rc EQUAL 0)
  file(TOUCH ${STAMP})
else()
  message(WARNING "npm ci failed (${rc}): the OPC UA client tests will skip")
endif()
