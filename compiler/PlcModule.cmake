# plc_add_module(NAME SOURCES prog.st ...)
#
# Builds the module NAME.so (and its variable map NAME.json) in the current
# binary directory from ST sources with plc-build; the target NAME stands for
# both files. Inside this project plc-build is the target of that name; from
# an installed prefix set PLC_BUILD_EXECUTABLE (the package's config does).
function(plc_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "plc_add_module(${name}): no SOURCES")
  endif()
  set(sources)
  foreach(s ${ARG_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND sources ${abs})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.so)
  if(TARGET plc-build)
    set(tool $<TARGET_FILE:plc-build>)
    set(deps plc-build plc_runtime)
    file(GLOB prelude CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/compiler/stdlib/*.st)
  else()
    set(tool ${PLC_BUILD_EXECUTABLE})
    set(deps)
    set(prelude)
  endif()
  add_custom_command(OUTPUT ${out} ${CMAKE_CURRENT_BINARY_DIR}/${name}.json
    COMMAND ${tool} -o ${out} ${sources}
    DEPENDS ${sources} ${deps} ${prelude}
    COMMENT "plc-build ${name}.so"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set_target_properties(${name} PROPERTIES PLC_MODULE_FILE ${out})
endfunction()
