# The dependency graph: for each of our libraries, the libraries of ours it may link. zhp_library
# and zhp_proto_library refuse any other link at configure time, and a partial build (ZHP_LIBS)
# pulls in everything the graph says a chosen library needs. Debian libraries are not listed here.
#
#   zhp_graph(<library> [FOLDER <folder under src/>] [<library it may link> ...])
#
# FOLDER defaults to the library's own name; the protocol targets of one schema package share the
# folder that generates them.

set(ZHP_GRAPH_LIBRARIES "" CACHE INTERNAL "")

macro(zhp_graph lib)
  cmake_parse_arguments(_zg "" "FOLDER" "" ${ARGN})
  set(ZHP_GRAPH_${lib} ${_zg_UNPARSED_ARGUMENTS})
  if(_zg_FOLDER)
    set(ZHP_GRAPH_FOLDER_${lib} ${_zg_FOLDER})
  else()
    set(ZHP_GRAPH_FOLDER_${lib} ${lib})
  endif()
  list(APPEND ZHP_GRAPH_LIBRARIES ${lib})
endmacro()

zhp_graph(log)
zhp_graph(platform          log)
zhp_graph(core              log platform)
zhp_graph(zio_messages      FOLDER proto)
zhp_graph(zio_services      FOLDER proto zio_messages)
zhp_graph(connect_messages  FOLDER connect)
zhp_graph(connect_services  FOLDER connect connect_messages)
zhp_graph(description       core zio_messages)
zhp_graph(parameter         log zio_messages)
zhp_graph(zrpc              log)
zhp_graph(zdsp              FOLDER dsp/zdsp)
# The runtime's layers, one way down: common at the bottom, stages and loaders beside each other
# over it, the runtime (zhdsp, the instance) on top.
zhp_graph(zhdsp_common      FOLDER dsp/zhdsp zdsp)
zhp_graph(zhdsp_stages      FOLDER dsp/zhdsp zhdsp_common zdsp)
zhp_graph(zhdsp_loaders     FOLDER dsp/zhdsp zhdsp_common zdsp)
zhp_graph(zhdsp             FOLDER dsp/zhdsp zhdsp_stages zhdsp_loaders zhdsp_common zdsp)
zhp_graph(slotblobs         FOLDER dsp/slotblobs zhdsp zio_messages)
# The endpoint's folders, one way up: audio and backend at the bottom, store beside them (no gRPC),
# hooks (the interface the service sees), service (over hooks, never the device), device on top.
zhp_graph(endpoint_audio    FOLDER endpoint/audio)
zhp_graph(endpoint_backend  FOLDER endpoint/backend zrpc)
zhp_graph(endpoint_store    FOLDER endpoint/store core zio_messages)
zhp_graph(endpoint_hooks    FOLDER endpoint/hooks zio_messages)
zhp_graph(endpoint_service  FOLDER endpoint/service endpoint_hooks endpoint_backend description zio_services)
zhp_graph(endpoint          endpoint_service endpoint_store endpoint_audio parameter slotblobs zhdsp zdsp)
zhp_graph(server            core description zio_services)
zhp_graph(remoteparam       parameter zrpc zio_services)
zhp_graph(siesta            log core)
zhp_graph(rest              siesta parameter description endpoint_store)
zhp_graph(cloud             log connect_services)
zhp_graph(app_base          FOLDER app/base log platform core cloud)
zhp_graph(vad               FOLDER app/vad log platform)
zhp_graph(app_model         FOLDER app/model app_base core description parameter endpoint server remoteparam rest cloud)
zhp_graph(app_views         FOLDER app/views app_base)
zhp_graph(app_processor     FOLDER app/processor app_model vad app_base app_views)
zhp_graph(app_calibration   FOLDER app/calibration log app_base)
# The shell's folders, one way: dialogs and editor beside each other (neither sees the other),
# presenters over the editor, the program (window, tray, holder, menu) on top.
zhp_graph(app_dialogs       FOLDER app/shell/dialogs app_processor app_model app_views app_base)
zhp_graph(app_editor        FOLDER app/shell/editor app_processor app_views app_base parameter app_calibration)
zhp_graph(app_presenters    FOLDER app/shell/presenters app_editor app_calibration app_processor app_model app_views
                            app_base)
zhp_graph(app               FOLDER app/shell app_presenters app_dialogs app_editor app_calibration app_processor
                            app_model vad app_base app_views)

# Everything <lib> may reach: its own line and, transitively, the lines of what it names.
function(zhp_graph_closure out)
  set(seen "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo lib)
    if(lib IN_LIST seen)
      continue()
    endif()
    if(NOT lib IN_LIST ZHP_GRAPH_LIBRARIES)
      message(FATAL_ERROR "'${lib}' is not a library of the dependency graph (cmake/ZhpGraph.cmake)")
    endif()
    list(APPEND seen ${lib})
    list(APPEND todo ${ZHP_GRAPH_${lib}})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Refuses, at configure time, a link of <lib> to one of our libraries that its line does not allow
# (directly or through what it names). Anything not in the graph is a Debian or imported target.
function(zhp_graph_check lib)
  if(NOT lib IN_LIST ZHP_GRAPH_LIBRARIES)
    message(FATAL_ERROR "Library '${lib}' has no line in the dependency graph (cmake/ZhpGraph.cmake)")
  endif()
  zhp_graph_closure(allowed ${ZHP_GRAPH_${lib}})
  foreach(dep IN LISTS ARGN)
    if(dep IN_LIST ZHP_GRAPH_LIBRARIES AND NOT dep IN_LIST allowed)
      message(FATAL_ERROR "Dependency graph: '${lib}' may not link '${dep}' "
                          "(the rule for ${lib} allows: ${ZHP_GRAPH_${lib}}; see cmake/ZhpGraph.cmake)")
    endif()
  endforeach()
endfunction()

# The folders under src/ to build: every folder when ZHP_LIBS is empty, otherwise the folders of
# the chosen libraries (folder or library names) and of everything they need.
function(zhp_graph_folders out)
  set(chosen "")
  foreach(item IN LISTS ZHP_LIBS)
    set(found FALSE)
    foreach(lib IN LISTS ZHP_GRAPH_LIBRARIES)
      if(item STREQUAL lib OR item STREQUAL ZHP_GRAPH_FOLDER_${lib})
        list(APPEND chosen ${lib})
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "ZHP_LIBS names '${item}', which is no library or folder of the dependency graph")
    endif()
  endforeach()
  zhp_graph_closure(libs ${chosen})
  set(folders "")
  foreach(lib IN LISTS libs)
    list(APPEND folders ${ZHP_GRAPH_FOLDER_${lib}})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(${out} ${folders} PARENT_SCOPE)
endfunction()
