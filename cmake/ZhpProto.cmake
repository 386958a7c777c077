# Protocol code per schema package.
#
#   zhp_proto_library(<name> PROTOS <schema> ... [SERVICES <schema> ...] [INCLUDE <dir>] [LINK <target> ...])
#
# Schemas are paths relative to the schema root proto/. Makes:
#   <name>_messages  the message classes of every schema (libprotobuf only), linked whole so that each
#                    file's descriptor is registered even when no code names one of its classes;
#   <name>_services  adds the gRPC stubs and service bases of the SERVICES schemas (libgrpc++);
#   <name>_python    Python message and gRPC modules in ${ZHP_PYTHON_STUBS_<name>} for the peer tests.
# INCLUDE adds a folder of hand-written headers to the messages target; LINK names other protocol
# targets whose schemas these import (checked against the dependency graph).

set(ZHP_PROTO_ROOT ${CMAKE_SOURCE_DIR}/proto CACHE INTERNAL "Root of the .proto schema tree")
find_program(ZHP_PROTOC protoc PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(ZHP_GRPC_CPP_PLUGIN grpc_cpp_plugin PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(ZHP_GRPC_PYTHON_PLUGIN grpc_python_plugin PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
pkg_check_modules(ZHP_PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(ZHP_GRPCPP REQUIRED IMPORTED_TARGET grpc++)

function(zhp_proto_library name)
  cmake_parse_arguments(ARG "" "INCLUDE" "PROTOS;SERVICES;LINK" ${ARGN})
  zhp_graph_check(${name}_messages ${ARG_LINK})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(py_dir ${CMAKE_CURRENT_BINARY_DIR}/python)
  file(MAKE_DIRECTORY ${gen_dir} ${py_dir})

  set(message_sources "")
  set(service_sources "")
  set(py_outputs "")
  set(all_inputs "")
  foreach(rel IN LISTS ARG_PROTOS ARG_SERVICES)
    set(abs ${ZHP_PROTO_ROOT}/${rel})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    list(APPEND all_inputs ${abs})
    # Direct imports become dependencies; the schema itself re-runs the configure step so a changed
    # import list is picked up.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
    file(STRINGS ${abs} import_lines REGEX "^[ \t]*import[ \t]+(public[ \t]+)?\"[^\"]+\"")
    set(deps ${abs})
    foreach(line IN LISTS import_lines)
      string(REGEX REPLACE "^[ \t]*import[ \t]+(public[ \t]+)?\"([^\"]+)\".*$" "\\2" imported "${line}")
      if(NOT imported MATCHES "^google/protobuf/")
        list(APPEND deps ${ZHP_PROTO_ROOT}/${imported})
      endif()
    endforeach()

    set(outputs ${gen_dir}/${stem}.pb.cc ${gen_dir}/${stem}.pb.h)
    set(args --proto_path=${ZHP_PROTO_ROOT} --cpp_out=${gen_dir})
    list(APPEND message_sources ${gen_dir}/${stem}.pb.cc)
    list(APPEND py_outputs ${py_dir}/${stem}_pb2.py)
    if(rel IN_LIST ARG_SERVICES)
      list(APPEND outputs ${gen_dir}/${stem}.grpc.pb.cc ${gen_dir}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${gen_dir} --plugin=protoc-gen-grpc=${ZHP_GRPC_CPP_PLUGIN})
      list(APPEND service_sources ${gen_dir}/${stem}.grpc.pb.cc)
      list(APPEND py_outputs ${py_dir}/${stem}_pb2_grpc.py)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${ZHP_PROTOC} ${args} ${abs}
      DEPENDS ${deps} ${ZHP_PROTOC}
      COMMENT "Generating C++ from ${rel}"
      VERBATIM)
  endforeach()

  # Generated code is compiled without our warning flags: it is not ours to fix.
  add_library(${name}_messages_objects STATIC ${message_sources})
  target_include_directories(${name}_messages_objects PUBLIC ${gen_dir})
  target_link_libraries(${name}_messages_objects PUBLIC PkgConfig::ZHP_PROTOBUF Threads::Threads ${ARG_LINK})
  zhp_fuzz_uninstrumented(${name}_messages_objects)
  add_library(${name}_messages INTERFACE)
  target_link_libraries(${name}_messages INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_messages_objects>")
  if(ARG_INCLUDE)
    target_include_directories(${name}_messages INTERFACE ${ARG_INCLUDE})
  endif()

  zhp_graph_check(${name}_services ${name}_messages)
  if(service_sources)
    add_library(${name}_services_objects STATIC ${service_sources})
    target_link_libraries(${name}_services_objects PUBLIC ${name}_messages PkgConfig::ZHP_GRPCPP)
    zhp_fuzz_uninstrumented(${name}_services_objects)
    add_library(${name}_services INTERFACE)
    target_link_libraries(${name}_services INTERFACE ${name}_messages
                          "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_services_objects>" PkgConfig::ZHP_GRPCPP)
  else()
    add_library(${name}_services INTERFACE)
    target_link_libraries(${name}_services INTERFACE ${name}_messages PkgConfig::ZHP_GRPCPP)
  endif()

  add_custom_command(
    OUTPUT ${py_outputs}
    COMMAND ${ZHP_PROTOC} --proto_path=${ZHP_PROTO_ROOT} --python_out=${py_dir} --grpc_python_out=${py_dir}
            --plugin=protoc-gen-grpc_python=${ZHP_GRPC_PYTHON_PLUGIN} ${ARG_PROTOS} ${ARG_SERVICES}
    WORKING_DIRECTORY ${ZHP_PROTO_ROOT}
    DEPENDS ${all_inputs}
    COMMENT "Generating Python stubs of ${name}"
    VERBATIM)
  add_custom_target(${name}_python ALL DEPENDS ${py_outputs})

  set(ZHP_PYTHON_STUBS_${name} ${py_dir} CACHE INTERNAL "Python stubs of the ${name} schemas")
  set(ZHP_PROTO_FILES_${name} ${ARG_PROTOS} ${ARG_SERVICES} CACHE INTERNAL "Schemas of ${name}")
  set(ZHP_PROTO_SERVICE_FILES_${name} ${ARG_SERVICES} CACHE INTERNAL "Service schemas of ${name}")
endfunction()
