# kiv_library(NAME [LIBS...]): a static library of every .cpp in the folder except tests and main.cpp.
function(kiv_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|/main)\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# kiv_tests(NAME [LIBS...]): one GoogleTest program of every *_test.cpp in the folder.
# Tests find the built programs through KIV_BIN_DIR and the sources through KIV_SOURCE_DIR.
function(kiv_tests name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KIV_BIN_DIR="${CMAKE_BINARY_DIR}/bin" KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# kiv_static_program(NAME SOURCES main.cpp LIBS ...): a fully static executable. These programs run
# inside images that lack the host's libraries and the sanitizers' runtimes cannot be linked
# statically, so a sanitizer build copies them from a plain build (KIV_PLAIN_BIN); their code is
# still checked there through the test programs that link their libraries.
function(kiv_static_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  if(KIV_SANITIZE)
    add_custom_target(${name} ALL
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KIV_PLAIN_BIN}/${name} ${CMAKE_BINARY_DIR}/bin/${name})
    return()
  endif()
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_link_options(${name} PRIVATE -static)
endfunction()
