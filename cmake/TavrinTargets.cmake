# Common compile settings and the helpers that turn a source folder into a library and a test
# folder into one test executable per file.

add_library(tavrin_options INTERFACE)
# -Wshadow=local is GCC's alone (clang refuses it).
target_compile_options(tavrin_options INTERFACE -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  -Wnon-virtual-dtor)
target_include_directories(tavrin_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
# Only the files that resolve the development layout see the checkout's absolute path, so the
# other compile commands stay the same in every clone (and hit ccache there).
set(TAVRIN_SOURCE_LOCATION_DEFINITIONS
  TAVRIN_SOURCE_PACKAGE_DIR="${PROJECT_SOURCE_DIR}/src/tavrin"
  TAVRIN_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
# Only the files that resolve the layout know whether this is an installed build, so the rest
# compile the same either way (and share ccache entries).
if(TAVRIN_INSTALLED_BUILD)
  list(APPEND TAVRIN_SOURCE_LOCATION_DEFINITIONS TAVRIN_INSTALLED_BUILD=1)
endif()
if(TAVRIN_SANITIZE AND TAVRIN_TSAN)
  message(FATAL_ERROR "TAVRIN_SANITIZE and TAVRIN_TSAN cannot be combined")
endif()
if(TAVRIN_SANITIZE)
  target_compile_options(tavrin_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tavrin_options INTERFACE -fsanitize=address,undefined)
endif()
if(TAVRIN_TSAN)
  target_compile_options(tavrin_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tavrin_options INTERFACE -fsanitize=thread)
endif()
if(TAVRIN_WERROR)
  target_compile_options(tavrin_options INTERFACE -Werror)
endif()

# tavrin_area_library(NAME DIR [DEPS ...]): a static library of every .cpp directly in DIR.
function(tavrin_area_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC tavrin_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tavrin_options ${ARG_DEPS})
  endif()
endfunction()

# tavrin_test_folder(DIR PREFIX LIB [LABELS ...] [SUPPORT libs...] [MAIN lib]): one
# GoogleTest executable per test_*.cpp in DIR. MAIN replaces GoogleTest's main (the widget tests
# start a QApplication first). Only DIR itself is read, not its sub-folders: each sub-folder is a
# call of its own (tests/CMakeLists.txt fails the configure for a test file no call takes).
# Folders labelled gui are the widget tests; the rest are the core tests (`core_tests`).
function(tavrin_test_folder dir prefix lib)
  cmake_parse_arguments(ARG "" "MAIN" "LABELS;SUPPORT" ${ARGN})
  if(NOT ARG_MAIN)
    set(ARG_MAIN GTest::gtest_main)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(src ${tests})
    set_property(GLOBAL APPEND PROPERTY TAVRIN_TEST_SOURCES ${src})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "^test_" "" stem ${stem})
    set(target test_${prefix}_${stem})
    # A test file that starts threads is labelled concurrency; the ThreadSanitizer build builds
    # and runs only those, and no window test: Qt's libraries are not instrumented, so TSan sees
    # neither their locks nor the event loop's hand-overs and reports Qt's own threads (the
    # D-Bus one, the posted events) as races. The window tests' threads run under ASan instead.
    set(labels ${prefix} ${ARG_LABELS})
    file(READ ${src} body)
    string(FIND "${body}" "std::thread" uses_threads)
    if(NOT uses_threads EQUAL -1)
      list(APPEND labels concurrency)
      if(TAVRIN_TSAN AND "gui" IN_LIST labels)
        continue()
      endif()
    elseif(TAVRIN_TSAN)
      continue()
    endif()
    add_executable(${target} ${src})
    set_property(GLOBAL APPEND PROPERTY TAVRIN_TEST_TARGETS ${target})
    if(NOT "gui" IN_LIST labels)
      set_property(GLOBAL APPEND PROPERTY TAVRIN_CORE_TEST_TARGETS ${target})
    endif()
    if("concurrency" IN_LIST labels)
      set_property(GLOBAL APPEND PROPERTY TAVRIN_CONCURRENCY_TEST_TARGETS ${target})
    endif()
    target_link_libraries(${target} PRIVATE ${lib} tavrin_testsupport ${ARG_SUPPORT} ${ARG_MAIN} GTest::gmock)
    # One label joined from the parts ("services-concurrency"): test discovery keeps only the
    # first of several, and `ctest -L` matches a part as a regular expression.
    list(JOIN labels "-" label)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${label}"
      DISCOVERY_TIMEOUT 30)
  endforeach()
endfunction()
