# orbis_deliverable(NAME SOURCES ... [LINKS ...] [PRIVATE_LINKS ...])
# Builds NAME_obj (an object library with every source, which tests link to
# reach internals) and the shared library NAME made of those objects.
# Shared libraries keep hidden visibility; exports are marked with ORBIS_EXPORT
# (platform/export.h). Both get the include path of the library NAME of
# scripts/library-edges.ini (see OrbisEdges.cmake).
function(orbis_deliverable name)
  cmake_parse_arguments(arg "" "" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${name}_obj OBJECT ${arg_SOURCES})
  orbis_edges(${name}_obj ${name})
  target_compile_definitions(${name}_obj PRIVATE ORBIS_BUILDING_${name})
  target_link_libraries(${name}_obj PUBLIC ${arg_LINKS} PRIVATE ${arg_PRIVATE_LINKS})
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj>)
  orbis_edges(${name} ${name})
  target_link_libraries(${name} PUBLIC ${arg_LINKS} PRIVATE ${arg_PRIVATE_LINKS})
endfunction()

# orbis_test(NAME SOURCES ... LINKS ...): one GoogleTest executable, one CTest test.
function(orbis_test name)
  cmake_parse_arguments(arg "" "TIMEOUT" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${arg_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT}
    ENVIRONMENT "ORBIS_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORBIS_BINARY_DIR=${CMAKE_BINARY_DIR};QT_QPA_PLATFORM=offscreen")
endfunction()

# orbis_fuzz(NAME SOURCES ... LINKS ...): a libFuzzer target. In the fuzz preset it
# links libFuzzer; in the test build it links a small driver that runs every file of
# fuzz/<area>/corpus/NAME once, registered as a CTest regression test.
function(orbis_fuzz name)
  cmake_parse_arguments(arg "" "" "SOURCES;LINKS" ${ARGN})
  if(ORBIS_FUZZ)
    add_executable(${name} ${arg_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${arg_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/corpus_driver.cpp)
    add_test(NAME ${name} COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${arg_LINKS})
endfunction()

# orbis_embed_text(OUT_VAR INPUT SYMBOL NAMESPACE): a generated source holding the
# bytes of the text file INPUT as `NAMESPACE::SYMBOL` (see embed_text.cmake),
# remade whenever the file changes. OUT_VAR receives the source's path.
function(orbis_embed_text out_var input symbol namespace)
  get_filename_component(stem ${input} NAME_WE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -DNAMESPACE=${namespace} -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${input}")
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
