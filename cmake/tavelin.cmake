# One library per component folder, with its unit tests in one binary labelled
# after the component:
#   tavelin_component(NAME base SOURCES a.cpp ... TESTS a_test.cpp ...
#                     DEPS PUBLIC ... PRIVATE ... TEST_DEPS ...)
set(TAVELIN_WARNINGS -Wall -Wextra)
set(TAVELIN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
# The sanitizer build is for the tests: at -Og with line tables only (-g1,
# which still names file, line and inlined frames in every report) g++ spends
# about a third of the time of -O2 -g on the coroutine-heavy units, and the
# tests wait on processes, browsers and sockets far more than on this code.
# For a debugger's view of local variables: -DTAVELIN_SANITIZE_CODEGEN="-Og;-g".
set(TAVELIN_SANITIZE_CODEGEN -Og -g1 CACHE STRING "Optimisation and debug flags of the sanitizer build")

# Tests and benchmarks find the source tree and the build's folders at run
# time (tests/support/test_dirs.h, forced into every unit), not from macros
# holding this build's paths, so their objects are the same in every clone.
function(tavelin_test_dirs target)
  if(NOT TARGET tavelin_test_dirs)
    configure_file(${PROJECT_SOURCE_DIR}/tests/support/test_dirs.cpp.in ${CMAKE_BINARY_DIR}/tests/test_dirs.cpp @ONLY)
    add_library(tavelin_test_dirs STATIC ${CMAKE_BINARY_DIR}/tests/test_dirs.cpp)
    target_include_directories(tavelin_test_dirs PRIVATE ${PROJECT_SOURCE_DIR})
    tavelin_target_defaults(tavelin_test_dirs)
  endif()
  target_link_libraries(${target} PRIVATE tavelin_test_dirs)
  # A precompiled header must come before anything else a unit includes, so a
  # target that has one takes this header from it.
  get_target_property(pch ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(NOT pch STREQUAL "tavelin_qt_test_pch")
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/tests/support/test_dirs.h>")
  endif()
endfunction()

# Qt's headers are about half of what a window unit compiles in the sanitizer
# build, so they are parsed once into a precompiled header. Writing one costs
# g++ several times a unit's parse, so every Qt target reuses one of two, each
# made by a target of its own with the fewest definitions (a unit may define
# more, never fewer): one for the libraries, one that adds the test framework
# and tests/support/test_dirs.h for the tests. Only headers found on include
# paths go in, so what CMake writes, and what it compiles to, are the same in
# every clone, and ccache shares both.
set(TAVELIN_QT_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <optional> <string> <vector>
  <QObject> <QString> <QStringList> <QList> <QHash> <QVariant> <QPointer> <QTimer> <QUrl> <QDateTime>
  <QColor> <QImage> <QIcon> <QPainter> <QAccessible> <QVariantAnimation>
  <QApplication> <QWidget> <QLabel> <QVBoxLayout> <QHBoxLayout> <QPushButton> <QToolButton>
  <QLineEdit> <QMenu> <QAction> <QDialog> <QFrame> <QAbstractItemModel>)
# Qt's test library as the tests link it: without the definitions of its
# users' folders (for QFINDTESTDATA, which no test here uses), so a test
# unit's command is the same in every clone, as ccache needs with a
# precompiled header.
function(tavelin_qt_test_library)
  if(NOT TARGET tavelin_qt_test)
    add_library(tavelin_qt_test INTERFACE)
    target_link_libraries(tavelin_qt_test INTERFACE $<LINK_ONLY:Qt6::Test> Qt6::Core)
    target_include_directories(tavelin_qt_test SYSTEM INTERFACE
      $<TARGET_PROPERTY:Qt6::Test,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(tavelin_qt_test INTERFACE QT_TESTLIB_LIB)
  endif()
endfunction()

# tavelin_qt_pch(target [TEST]): target's units start from the shared header.
function(tavelin_qt_pch target)
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  set(owner tavelin_qt_pch)
  if(P_TEST)
    set(owner tavelin_qt_test_pch)
  endif()
  if(NOT TARGET ${owner})
    file(WRITE ${CMAKE_BINARY_DIR}/ui/${owner}.cpp "// The target that makes a shared precompiled header.\n")
    add_library(${owner} OBJECT ${CMAKE_BINARY_DIR}/ui/${owner}.cpp)
    target_link_libraries(${owner} PRIVATE Qt6::Widgets Qt6::DBus Qt6::Network)
    tavelin_target_defaults(${owner})
    if(P_TEST)
      target_include_directories(${owner} PRIVATE ${PROJECT_SOURCE_DIR})
      target_link_libraries(${owner} PRIVATE GTest::gtest)
      target_precompile_headers(${owner} PRIVATE
        ${TAVELIN_QT_PCH_HEADERS} <gtest/gtest.h> <tests/support/test_dirs.h>)
    else()
      target_precompile_headers(${owner} PRIVATE ${TAVELIN_QT_PCH_HEADERS})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

function(tavelin_target_defaults target)
  target_compile_options(${target} PRIVATE ${TAVELIN_WARNINGS})
  if(TAVELIN_SANITIZE)
    target_compile_options(${target} PRIVATE ${TAVELIN_SANITIZER_FLAGS} ${TAVELIN_SANITIZE_CODEGEN})
    target_link_options(${target} PRIVATE ${TAVELIN_SANITIZER_FLAGS})
  endif()
endfunction()

# An empty list of filter sources: tests that run the assembled application
# name it in TAVELIN_FILTER_SOURCES, so content blocking downloads nothing.
set(TAVELIN_NO_FILTER_SOURCES ${CMAKE_BINARY_DIR}/tests/no-filter-sources)
file(WRITE ${TAVELIN_NO_FILTER_SOURCES} "")

# Tests that run a browser hold one of two locks, split by their tests' run
# times: two browsers at once keep the machine busy, more starve each other.
# Below 4 processors (as the build sees them: taskset counts) both are one.
execute_process(COMMAND nproc OUTPUT_VARIABLE processors OUTPUT_STRIP_TRAILING_WHITESPACE)
set(TAVELIN_BROWSER_LANE_1 browser_1)
set(TAVELIN_BROWSER_LANE_2 browser_2)
if(processors LESS 4)
  set(TAVELIN_BROWSER_LANE_2 browser_1)
endif()

# Every test runs in surroundings of the build's own, so that no outcome
# depends on the machine: a home with its XDG folders in the build tree
# (never the user's ~/.config), session and system buses that do not exist (a
# test that talks D-Bus starts a daemon of its own), no display (tests are
# offscreen or start Xvfb), one set of fonts, and one locale and time zone (a
# test that needs another sets its own). A test's own ENVIRONMENT comes after, and wins.
set(TAVELIN_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${TAVELIN_TEST_HOME}/runtime)
file(CHMOD ${TAVELIN_TEST_HOME}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# Text is measured in the same fonts everywhere: DejaVu (fonts-dejavu-core)
# and nothing else the machine has.
file(WRITE ${TAVELIN_TEST_HOME}/fonts.conf [=[<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>]=] "${TAVELIN_TEST_HOME}/.cache/fontconfig" [=[</cachedir>
  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
  <match target="pattern"><edit name="family" mode="append_last"><string>DejaVu Sans</string></edit></match>
  <match target="font">
    <edit name="antialias" mode="assign"><bool>true</bool></edit>
    <edit name="hinting" mode="assign"><bool>true</bool></edit>
    <edit name="hintstyle" mode="assign"><const>hintslight</const></edit>
  </match>
</fontconfig>
]=])
set(TAVELIN_TEST_ENVIRONMENT
  "HOME=${TAVELIN_TEST_HOME}"
  "XDG_CONFIG_HOME=${TAVELIN_TEST_HOME}/.config"
  "XDG_DATA_HOME=${TAVELIN_TEST_HOME}/.local/share"
  "XDG_STATE_HOME=${TAVELIN_TEST_HOME}/.local/state"
  "XDG_CACHE_HOME=${TAVELIN_TEST_HOME}/.cache"
  "XDG_RUNTIME_DIR=${TAVELIN_TEST_HOME}/runtime"
  "DBUS_SESSION_BUS_ADDRESS=unix:path=${TAVELIN_TEST_HOME}/no-session-bus"
  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=${TAVELIN_TEST_HOME}/no-system-bus"
  "QT_QPA_PLATFORM=offscreen"
  "FONTCONFIG_FILE=${TAVELIN_TEST_HOME}/fonts.conf"
  "LC_ALL=C.UTF-8"
  "LANGUAGE="
  "TAVELIN_FILTER_SOURCES=${TAVELIN_NO_FILTER_SOURCES}")

# Gives the tests add_test made in the calling folder those surroundings;
# each folder that adds tests calls it last.
function(tavelin_test_surroundings)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} ENVIRONMENT own)
    if(NOT own)
      set(own "")
    endif()
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${TAVELIN_TEST_ENVIRONMENT};TZ=UTC;${own}"
                         ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:")
  endforeach()
endfunction()

# The same for a GoogleTest binary, on its command line: gtest_discover_tests
# keeps only the first entry of a list given as a property. A binary whose
# tests set TZ themselves (per discovery) gets no zone here.
function(tavelin_test_launcher target)
  set(launcher /usr/bin/env -u DISPLAY -u WAYLAND_DISPLAY ${TAVELIN_TEST_ENVIRONMENT})
  if(NOT "${ARGN}" MATCHES "(^|;)TZ=")
    list(APPEND launcher TZ=UTC)
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
endfunction()

# A GoogleTest binary in build/tests whose tests CTest discovers one by one.
# LOCK names a resource its tests must not share with other tests holding the
# same lock. A test that runs a browser (headless Chromium or an engine child)
# holds ${TAVELIN_BROWSER_LANE_1} or ${TAVELIN_BROWSER_LANE_2} (see above).
# ENVIRONMENT sets variables ("NAME=value") for its tests.
function(tavelin_test_binary name)
  cmake_parse_arguments(T "" "LABEL;LOCK" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  set(qt_test OFF)
  if("Qt6::Test" IN_LIST T_DEPS)
    set(qt_test ON)
    tavelin_qt_test_library()
    list(TRANSFORM T_DEPS REPLACE "^Qt6::Test$" tavelin_qt_test)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  if(qt_test)
    tavelin_qt_pch(${name} TEST)
  endif()
  tavelin_test_dirs(${name})
  tavelin_target_defaults(${name})
  tavelin_test_launcher(${name} ${T_ENVIRONMENT})
  set(properties LABELS ${T_LABEL})
  if(T_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_LOCK})
  endif()
  list(LENGTH T_ENVIRONMENT entries)
  if(entries GREATER 1)
    message(FATAL_ERROR "${name}: gtest_discover_tests would drop all but the first of ${T_ENVIRONMENT}")
  endif()
  if(T_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
endfunction()

function(tavelin_component)
  cmake_parse_arguments(C "" "NAME" "SOURCES;TESTS;PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(lib tavelin_${C_NAME})
  add_library(${lib} STATIC ${C_SOURCES})
  add_library(tavelin::${C_NAME} ALIAS ${lib})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC ${C_PUBLIC_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  tavelin_target_defaults(${lib})
  if(TAVELIN_TESTS AND C_TESTS)
    tavelin_test_binary(${C_NAME}_test LABEL ${C_NAME} SOURCES ${C_TESTS} DEPS ${lib} ${C_TEST_DEPS})
  endif()
endfunction()

# A feature's objects behind the core interface, kept in the feature's folder:
# a library over the interface's lower layer (tavelin_ffi), linked into
# libtavelin_core.so and so position independent:
#   tavelin_interface_library(NAME adblock_service SOURCES service.cpp PUBLIC_DEPS tavelin::adblock)
function(tavelin_interface_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(lib tavelin_${L_NAME})
  add_library(${lib} STATIC ${L_SOURCES})
  add_library(tavelin::${L_NAME} ALIAS ${lib})
  target_link_libraries(${lib} PUBLIC tavelin_ffi ${L_PUBLIC_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  tavelin_target_defaults(${lib})
endfunction()

# g++ 12 sees Asio's coroutine frames allocated with aligned_alloc and released
# through the frame's own operator delete, and calls that a mismatch; that
# operator frees with the matching function. The warning is off for the whole
# of a target whose coroutines meet it, never by a pragma in a source: in a
# unity batch a file-scope pragma reaches the batch's other sources too.
# Revisit with a newer g++.
function(tavelin_quiet_coroutine_frames target)
  target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
endfunction()

# A benchmark binary under bench/, never run by ctest.
function(tavelin_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  tavelin_test_dirs(${name})
  tavelin_target_defaults(${name})
endfunction()

# Unity build: each target's C++ sources compiled in batches of its
# UNITY_BUILD_BATCH_SIZE (CMake's default, 8), one unit including several. In
# the sanitizer build most of a unit's time goes on instrumenting and
# generating the same inline code of Asio, JSON and the test framework that its
# neighbours generate too; a batch does that once. CMake's own unity build
# includes sources by absolute path, which would give every clone other objects
# than ccache holds, so the batches here include them by a path relative to the
# batch. A source is kept out with the SKIP_UNITY_BUILD_INCLUSION property, as
# is one with options of its own or a generated one. All of this stands in for
# CMake 4.0's UNITY_BUILD_RELOCATABLE (CMake's own batches with relative
# includes) and may go once the minimum CMake is 4.0.
#
# Only the sanitizer build batches by default: g++ bounds inlining by a unit's
# size, and optimised batches ran the filter engine's checks and the
# TypeScript transform 3 to 9 % slower.
option(TAVELIN_UNITY "Compile each target's sources in batches (OFF: a unit per source)" ${TAVELIN_SANITIZE})

function(tavelin_unity_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batchable)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$" OR source MATCHES "\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    set(alone OFF)
    foreach(property SKIP_UNITY_BUILD_INCLUSION GENERATED COMPILE_OPTIONS COMPILE_DEFINITIONS
                     INCLUDE_DIRECTORIES SKIP_PRECOMPILE_HEADERS)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(NOT alone)
      list(APPEND batchable ${path})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count EQUAL 0)
    return()
  endif()
  get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
  set(folder ${binary_dir}/${target}.unity)
  set(batches)
  set(index 0)
  while(index LESS count)
    math(EXPR batch "${index} / ${size}")
    set(content "// Generated by tavelin_unity_target: these sources compiled as one unit.\n")
    foreach(slot RANGE 1 ${size})
      if(index LESS count)
        list(GET batchable ${index} path)
        file(RELATIVE_PATH relative ${folder} ${path})
        string(APPEND content "#include \"${relative}\"\n")
        math(EXPR index "${index} + 1")
      endif()
    endforeach()
    file(CONFIGURE OUTPUT ${folder}/${batch}.cpp CONTENT "${content}" @ONLY)
    list(APPEND batches ${folder}/${batch}.cpp)
  endwhile()
  # A source two targets share is in a batch of each: the property is the
  # directory's, not the target's.
  set_source_files_properties(${batchable} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  # g++ takes an included source for a header, where a type of an anonymous
  # namespace in a member is worth a warning; in a batch it is not.
  set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS
    $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  target_sources(${target} PRIVATE ${batches})
endfunction()

# Batches every target's sources; call once, after every target is made.
function(tavelin_unity_build)
  if(NOT TAVELIN_UNITY)
    return()
  endif()
  set(directories ${PROJECT_SOURCE_DIR})
  while(directories)
    list(POP_FRONT directories directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      tavelin_unity_target(${target})
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
  endwhile()
endfunction()
