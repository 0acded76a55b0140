# kiv_library(NAME [LIBS...]): a static library of every .cpp in the folder except tests and main.cpp.
# A sanitizer build also makes NAME_plain without sanitizers, for the fully static programs.
function(kiv_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|/main)\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
  if(KIV_SANITIZE)
    kiv_plain(plain_libs ${ARGN})
    add_library(${name}_plain STATIC ${srcs})
    target_include_directories(${name}_plain PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name}_plain PRIVATE -fno-sanitize=all)
    target_link_libraries(${name}_plain PUBLIC ${plain_libs})
  endif()
endfunction()

# kiv_plain(OUT LIBS...): LIBS with each of our libraries replaced by its build without sanitizers.
function(kiv_plain out)
  set(libs)
  foreach(lib ${ARGN})
    if(TARGET ${lib}_plain)
      list(APPEND libs ${lib}_plain)
    else()
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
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

# kiv_static_program(NAME SOURCES main.cpp LIBS ...): a fully static executable. The sanitizers'
# run-time libraries cannot be linked statically, so a sanitizer build leaves them out of these.
function(kiv_static_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  if(KIV_SANITIZE)
    kiv_plain(libs ${P_LIBS})
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
    target_link_options(${name} PRIVATE -fno-sanitize=all)
  else()
    set(libs ${P_LIBS})
  endif()
  target_link_libraries(${name} PRIVATE ${libs})
  target_link_options(${name} PRIVATE -static)
endfunction()
