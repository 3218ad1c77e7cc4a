# SPDX-License-Identifier: Apache-2.0
# Finds what the fleet mode needs: gRPC++ and protobuf (pkg-config), protoc
# and grpc_cpp_plugin, and the .proto files of etcd and of their imports.
# ATOM_FLEET: AUTO builds the mode when all are there and says it is left out
# otherwise; ON stops the configure when one is missing (a test run sets it,
# so that it never passes without the mode's tests); OFF leaves it out. A
# test run (ATOM_REQUIRE_TESTS) takes AUTO as ON. Sets ATOM_FLEET_FOUND.
set(ATOM_FLEET AUTO CACHE STRING "The fleet mode on etcd: AUTO, ON or OFF")
set_property(CACHE ATOM_FLEET PROPERTY STRINGS AUTO ON OFF)
set(ATOM_FLEET_FOUND OFF)
if(NOT ATOM_FLEET STREQUAL "OFF")
  set(fleet_missing)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(ATOM_GRPC QUIET IMPORTED_TARGET grpc++ protobuf)
  endif()
  if(NOT ATOM_GRPC_FOUND)
    list(APPEND fleet_missing "gRPC++ and protobuf (libgrpc++-dev libprotobuf-dev pkg-config)")
  endif()
  find_program(ATOM_PROTOC protoc)
  find_program(ATOM_GRPC_PLUGIN grpc_cpp_plugin)
  if(NOT ATOM_PROTOC OR NOT ATOM_GRPC_PLUGIN)
    list(APPEND fleet_missing "protoc and grpc_cpp_plugin (protobuf-compiler protobuf-compiler-grpc)")
  endif()
  set(gocode /usr/share/gocode/src)
  find_path(ATOM_PROTOBUF_INCLUDE google/protobuf/descriptor.proto PATHS /usr/include)
  find_path(ATOM_ETCD_PROTO_ROOT etcd/etcdserver/etcdserverpb/rpc.proto
    PATHS ${gocode}/go.etcd.io NO_DEFAULT_PATH)
  find_path(ATOM_GOGO_PROTO_ROOT gogoproto/gogo.proto
    PATHS ${gocode}/github.com/gogo/protobuf NO_DEFAULT_PATH)
  find_path(ATOM_GOOGLEAPIS_ROOT google/api/annotations.proto
    PATHS ${gocode}/github.com/grpc-ecosystem/grpc-gateway/third_party/googleapis
          ${gocode}/google.golang.org/genproto/googleapis/..
    NO_DEFAULT_PATH)
  if(NOT ATOM_PROTOBUF_INCLUDE OR NOT ATOM_ETCD_PROTO_ROOT OR NOT ATOM_GOGO_PROTO_ROOT
     OR NOT ATOM_GOOGLEAPIS_ROOT)
    list(APPEND fleet_missing "etcd's .proto files and their imports (golang-etcd-server-dev golang-github-gogo-protobuf-dev golang-github-grpc-ecosystem-grpc-gateway-dev)")
  endif()
  if(fleet_missing)
    list(JOIN fleet_missing "; " fleet_missing_text)
    if(ATOM_FLEET STREQUAL "ON" OR ATOM_REQUIRE_TESTS)
      message(FATAL_ERROR "The fleet mode needs: ${fleet_missing_text}")
    endif()
    message(STATUS "Fleet mode left out: missing ${fleet_missing_text}")
  else()
    set(ATOM_FLEET_FOUND ON)
    message(STATUS "Fleet mode: built (gRPC++ ${ATOM_GRPC_grpc++_VERSION})")
  endif()
endif()
