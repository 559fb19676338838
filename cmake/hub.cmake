# Small helpers shared by every CMakeLists of the project.

# hub_library(<name> SOURCES ... [DEPS ...] [SYSTEM_DEPS ...])
# One static library per folder of src/; include paths are rooted at src/.
function(hub_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# What GoogleTest prints when its filter matched no case.
set(HUB_NO_CASE_RAN "\\[==========\\] 0 tests from")

# hub_test(<name> LABEL <subsystem> SOURCES ... [DEPS ...] [TIMEOUT s])
# One GoogleTest executable, registered with CTest under the subsystem's label. The default time limit
# leaves room for a sanitizer build on a machine that is busy with other work (four and more tasks per
# core), where a case takes several times as long as on a calm one.
function(hub_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} hub_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT}
                       FAIL_REGULAR_EXPRESSION "${HUB_NO_CASE_RAN}")
endfunction()

# hub_test_alone(<name> [TIMEOUT s] <Suite.Case>...)
# Each named case of the hub_test <name> becomes a CTest entry of its own, <name>/<Suite.Case>, with
# <name>'s label and time limit (call it once those are set) or TIMEOUT, and <name> runs all the other
# cases: CTest runs a binary's slow cases side by side. A name that matches no case fails its entry.
function(hub_test_alone name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  get_test_property(${name} LABELS labels)
  get_test_property(${name} TIMEOUT timeout)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  foreach(case ${ARG_UNPARSED_ARGUMENTS})
    add_test(NAME ${name}/${case} COMMAND ${name} --gtest_brief=1 --gtest_filter=${case})
    set_tests_properties(${name}/${case} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
                         FAIL_REGULAR_EXPRESSION "${HUB_NO_CASE_RAN}")
  endforeach()
  # GoogleTest reads its filter from the environment when the command line names none.
  list(JOIN ARG_UNPARSED_ARGUMENTS ":" cases)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${cases}")
endfunction()

# hub_embed_assets(<target> <folder> FUNCTION <qualified name> [FILES <relative path>...])
# Brotli-compresses every file of <folder> (or only FILES) into a blob that an assembler .incbin pulls
# into <target>, with a small generated index: `const hub::shell::AssetTable& <qualified name>()`.
# The folder is globbed with CONFIGURE_DEPENDS, so adding, removing or changing a file rebuilds it.
function(hub_embed_assets target folder)
  cmake_parse_arguments(ARG "" "FUNCTION" "FILES" ${ARGN})
  if(NOT TARGET hub_embed_assets_tool)
    pkg_check_modules(HUB_BROTLIENC REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)
    find_package(OpenSSL REQUIRED)
    add_executable(hub_embed_assets_tool ${PROJECT_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
    target_link_libraries(hub_embed_assets_tool PRIVATE PkgConfig::HUB_BROTLIENC OpenSSL::Crypto)
    set_target_properties(hub_embed_assets_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)
  endif()
  if(ARG_FILES)
    set(inputs "")
    foreach(file ${ARG_FILES})
      list(APPEND inputs ${folder}/${file})
    endforeach()
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false ${folder}/*)
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" stem "${ARG_FUNCTION}")
  set(out ${PROJECT_BINARY_DIR}/generated/assets/${stem})
  add_custom_command(
    OUTPUT ${out}.blob ${out}.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/assets
    COMMAND hub_embed_assets_tool ${folder} ${out}.blob ${out}.cpp ${ARG_FUNCTION} ${ARG_FILES}
    DEPENDS hub_embed_assets_tool ${inputs}
    COMMENT "Embedding assets of ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}.cpp)
  set_source_files_properties(${out}.cpp PROPERTIES OBJECT_DEPENDS ${out}.blob)
endfunction()
