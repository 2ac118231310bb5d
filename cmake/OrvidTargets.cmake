# Helpers that turn a folder of sources into a target, so that adding a file
# never needs an edit of a CMakeLists.txt.

set(ORVID_WARNINGS -Wall -Wextra)

# orvid_layer(NAME DEPS <layers...> LIBS <imported targets...>)
# Builds src/NAME/**.cpp into the static library orvid_NAME (an interface
# library while the folder has no sources yet).
function(orvid_layer name)
  cmake_parse_arguments(L "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  # Headers are listed too, so the Qt meta-object compiler sees them.
  file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.h)
  set(deps)
  foreach(d IN LISTS L_DEPS)
    list(APPEND deps orvid_${d})
  endforeach()
  if(srcs)
    add_library(orvid_${name} STATIC ${srcs} ${hdrs})
    target_include_directories(orvid_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(orvid_${name} PRIVATE ${ORVID_WARNINGS})
    target_link_libraries(orvid_${name} PUBLIC ${deps} ${L_LIBS})
    if(name STREQUAL "gui")
      set_property(TARGET orvid_${name} PROPERTY AUTOMOC ON)
    endif()
    if(ORVID_FUZZ)
      # The fuzz build compiles only what its targets link.
      set_property(TARGET orvid_${name} PROPERTY EXCLUDE_FROM_ALL ON)
    endif()
  else()
    add_library(orvid_${name} INTERFACE)
    target_include_directories(orvid_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvid_${name} INTERFACE ${deps} ${L_LIBS})
  endif()
endfunction()

set(ORVID_TESTS_ALONE
  base/eta_test.cpp
  base/highres_time_test.cpp
  base/international_test.cpp
  base/locale_icu_test.cpp
  crypto/rtti_storage_test.cpp
  engine/ffmpeg/engine_preparation_test.cpp
  engine/ffmpeg/task_ffmpeg_test.cpp
  gui/ffmpeg/first_sources_scenario_test.cpp
  gui/ffmpeg/hung_drive_scenario_test.cpp
  gui/ffmpeg/hung_run_scenario_test.cpp
  gui/ffmpeg/info_windows_test.cpp
  gui/ffmpeg/log_viewer_run_test.cpp
  gui/ffmpeg/main_window_engine_test.cpp
  gui/ffmpeg/output_trouble_scenario_test.cpp
  gui/ffmpeg/program_scenario_test.cpp
  gui/ffmpeg/program_screen_test.cpp
  gui/ffmpeg/target_choice_scenario_test.cpp
  gui/ffmpeg/translation_scenario_test.cpp
  gui/ffmpeg/window_first_start_test.cpp
  gui/ffmpeg/work_folder_odd_files_test.cpp
  gui/splash_form_test.cpp
  gui/theme_render_test.cpp
  gui/theme_sweep_test.cpp
  gui/translation_engine_test.cpp
  l10n/translation_files_test.cpp
  l10n/translation_sources_test.cpp
  l10n/translation_test.cpp
  net/signed_client_test.cpp
  proc/relaunch_helper_test.cpp
  proc/single_instance_test.cpp
  settings/store_test.cpp
  update/install_actions_test.cpp
  update/installer_client_test.cpp
  update/online_bundle_test.cpp
)

# The one-process run of a program (label "whole") must end within its
# limit on a busy machine too, where its tests take up to four times their
# quiet time, and under the asan preset, the slower build. Its shards are
# sized from ORVID_WHOLE_SECONDS_<program>, the sum of its tests' times
# measured on a machine busy with other builds and test runs (above the
# quiet sum; see the README's sanitizer section for the figures): each
# shard gets at most ORVID_WHOLE_SHARD_SECONDS of it, so that four times a
# shard's share stays within two thirds of the limit, the rest left for
# asan and for a shard that draws more of the long tests (GoogleTest deals
# them round, every n-th to a shard). A program not listed takes well under
# one share and runs whole.
set(ORVID_WHOLE_TIMEOUT 1800)
math(EXPR ORVID_WHOLE_SHARD_SECONDS "${ORVID_WHOLE_TIMEOUT} * 2 / 3 / 4")
set(ORVID_WHOLE_SECONDS_test_gui_ffmpeg 7700)
set(ORVID_WHOLE_SECONDS_test_engine_ffmpeg 2500)
set(ORVID_WHOLE_SECONDS_test_gui 900)
set(ORVID_WHOLE_SECONDS_test_ffmpeg_ffmpeg 330)

# orvid_layer_tests(NAME [LIBS ...])
# tests/NAME/*.cpp (without the ffmpeg/ subfolder) become test_NAME; the files of
# tests/NAME/ffmpeg/ become test_NAME_ffmpeg, whose cases carry the label
# "ffmpeg" (they run the real ffmpeg/ffprobe). A folder without its own main.cpp
# uses the common test main, which starts the runtime first.
function(orvid_layer_tests name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/tests/${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB ffsrcs CONFIGURE_DEPENDS ${dir}/ffmpeg/*.cpp)
  foreach(kind IN ITEMS plain ffmpeg)
    if(kind STREQUAL "plain")
      set(files ${srcs})
      set(exe test_${name})
      set(labels ${name})
    else()
      set(files ${ffsrcs})
      set(exe test_${name}_ffmpeg)
      set(labels "${name};ffmpeg")
    endif()
    if(NOT files)
      continue()
    endif()
    add_executable(${exe} ${files} ${PROJECT_SOURCE_DIR}/tests/support/test_env.cpp)
    target_compile_definitions(${exe} PRIVATE
      ORVID_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
      ORVID_BUILD_DIR_PATH="${PROJECT_BINARY_DIR}")
    if(name STREQUAL "gui")
      set_property(TARGET ${exe} PROPERTY AUTOMOC ON)
    endif()
    target_compile_options(${exe} PRIVATE ${ORVID_WARNINGS})
    # Test files are compiled in batches: each would otherwise parse the
    # same test framework, Qt and library headers on its own. The files of
    # ORVID_TESTS_ALONE are compiled alone (their local helpers share names
    # with those of other files).
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # In a batch every file is included by the generated one, so GCC takes a
    # fixture from a file's anonymous namespace for one from a header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
    endif()
    foreach(f IN LISTS files)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${f})
      if(rel IN_LIST ORVID_TESTS_ALONE)
        set_source_files_properties(${f} TARGET_DIRECTORY ${exe} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE orvid_${name} ${T_LIBS} orvid_test_support GTest::gtest GTest::gmock)
    set(has_main FALSE)
    foreach(f IN LISTS files)
      get_filename_component(fn ${f} NAME)
      if(fn STREQUAL "main.cpp")
        set(has_main TRUE)
      endif()
    endforeach()
    if(NOT has_main)
      target_link_libraries(${exe} PRIVATE orvid_test_main)
    endif()
    # ORVID_TESTS_AFTER_<program>: entries its tests start after (a seed
    # they use when it is there; they run whether it passed or not).
    set(after)
    if(DEFINED ORVID_TESTS_AFTER_${exe})
      set(after DEPENDS "${ORVID_TESTS_AFTER_${exe}}")
    endif()
    # The test list is read when ctest starts (a sanitizer build on a busy
    # machine takes far longer than CMake's 5 s to print it).
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 300
      PROPERTIES LABELS "${labels}" TIMEOUT 600 ${after})
    # The whole program in one process (label "whole"): a test that leaves
    # process-wide state behind fails a later one here, while the entries
    # above run each test in a process of its own. The programs of real
    # ffmpeg runs take minutes in one process, so they are cut into shards
    # (every n-th test, each shard in one process; see
    # ORVID_WHOLE_SECONDS_<program>); these start first.
    set(shards 1)
    if(DEFINED ORVID_WHOLE_SECONDS_${exe})
      math(EXPR shards "(${ORVID_WHOLE_SECONDS_${exe}} + ${ORVID_WHOLE_SHARD_SECONDS} - 1) / ${ORVID_WHOLE_SHARD_SECONDS}")
    endif()
    if(shards EQUAL 1)
      add_test(NAME ${exe}.whole COMMAND ${exe})
      set_tests_properties(${exe}.whole PROPERTIES LABELS "${labels};whole" TIMEOUT ${ORVID_WHOLE_TIMEOUT} COST 100
        ${after})
    else()
      math(EXPR last "${shards} - 1")
      foreach(i RANGE ${last})
        math(EXPR n "${i} + 1")
        set(t ${exe}.whole.${n}of${shards})
        add_test(NAME ${t} COMMAND ${exe})
        set_tests_properties(${t} PROPERTIES LABELS "${labels};whole" TIMEOUT ${ORVID_WHOLE_TIMEOUT} COST 1000
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}" ${after})
      endforeach()
    endif()
  endforeach()
endfunction()

# orvid_fuzzer(NAME LAYER <layer> [SECONDS n])
# fuzz/NAME.cpp becomes a libFuzzer binary; ctest runs it for a few seconds
# over its seed corpus fuzz/corpus/NAME (if present).
function(orvid_fuzzer name)
  cmake_parse_arguments(F "" "LAYER;SECONDS" "" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 5)
  endif()
  add_executable(${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
  target_link_libraries(${name} PRIVATE orvid_${F_LAYER})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${PROJECT_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(seeds)
  if(EXISTS ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set(seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=10 ${corpus} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
