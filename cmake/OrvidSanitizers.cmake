# Sanitizer builds: ORVID_SANITIZE "address" (AddressSanitizer with
# LeakSanitizer and UndefinedBehaviorSanitizer, every report fatal) or
# "thread" (ThreadSanitizer); the presets asan and tsan set it.
#
# Every executable of such a build also carries the runtime defaults of
# cmake/sanitizers (suppressions of leaks and races inside system libraries),
# so that the tests, the program they start and the helpers behave the same
# however they are run. orvid_sanitizer_defaults() at the end of the top
# CMakeLists.txt adds them to each executable.

set(ORVID_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'thread' or 'address' (address + undefined)")

if(ORVID_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(ORVID_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT ORVID_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVID_SANITIZE must be empty, 'address' or 'thread', not '${ORVID_SANITIZE}'")
endif()

# Lists the targets of dir and of the folders below it.
function(orvid_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    orvid_targets_below(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Links the runtime defaults into every executable defined so far.
function(orvid_sanitizer_defaults)
  if(ORVID_SANITIZE STREQUAL "" OR ORVID_FUZZ)
    return()
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/cmake/sanitizers)
  set(ORVID_SANITIZE_ADDRESS 0)
  set(ORVID_SANITIZE_THREAD 0)
  if(ORVID_SANITIZE STREQUAL "address")
    set(ORVID_SANITIZE_ADDRESS 1)
  else()
    set(ORVID_SANITIZE_THREAD 1)
  endif()
  file(READ ${dir}/lsan.supp ORVID_LSAN_SUPPRESSIONS)
  file(READ ${dir}/tsan.supp ORVID_TSAN_SUPPRESSIONS)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${dir}/lsan.supp ${dir}/tsan.supp ${dir}/defaults.cpp.in)
  configure_file(${dir}/defaults.cpp.in ${PROJECT_BINARY_DIR}/sanitizer_defaults.cpp @ONLY)
  add_library(orvid_sanitizer_defaults OBJECT ${PROJECT_BINARY_DIR}/sanitizer_defaults.cpp)
  orvid_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${t} PRIVATE orvid_sanitizer_defaults)
    endif()
  endforeach()
endfunction()
