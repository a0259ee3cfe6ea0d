# GoogleTest cases as CTest tests: vantrel_gtest_tests(TARGET [PROPERTIES k v
# ...]) is gtest_discover_tests, one test per case, except under an emulator.
# There every process start costs about a third of a second of translation
# (the test binaries and OpenCV are large), which for one test per case is
# most of the suite's time: the cases are listed after each build, as
# gtest_discover_tests does, and one test runs up to eight cases of the same
# suite, named "Suite.*" for a whole suite and "Suite#N" for the N-th batch of
# a larger one. Each prints its cases' results; a batch's time limit is three
# times a case's.
#
# Run as a script (cmake -D ARGS=<file> -P CaseBatches.cmake) it does the
# listing; ARGS names a file setting EMULATOR, BINARY, WORKDIR, PROPERTIES
# and OUT.
set(_vantrel_batch_size 8)

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  include("${ARGS}")
  execute_process(COMMAND ${EMULATOR} "${BINARY}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 300)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Listing the cases of ${BINARY} failed: ${rc}")
  endif()
  # Case names hold none of these; parameter texts after "#" may, and
  # brackets and semicolons would upset the list below.
  string(REPLACE "[" "(" listing "${listing}")
  string(REPLACE "]" ")" listing "${listing}")
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")

  set(props "")
  foreach(p IN LISTS PROPERTIES)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  set(emulator "")
  foreach(e IN LISTS EMULATOR)
    string(APPEND emulator " [==[${e}]==]")
  endforeach()

  set(script "")
  set(suite "")
  set(cases "")
  set(count 0)
  set(batches 0)
  # Writes the batch in `cases`; a suite's only batch is named "Suite.*".
  macro(flush_batch last)
    if(count GREATER 0)
      math(EXPR batches "${batches} + 1")
      if(${last} AND batches EQUAL 1)
        set(name "${suite}.*")
        set(filter "${suite}.*")
      else()
        set(name "${suite}#${batches}")
        string(REPLACE ";" ":" filter "${cases}")
      endif()
      string(APPEND script "add_test([==[${name}]==]${emulator} [==[${BINARY}]==] [==[--gtest_filter=${filter}]==])\n"
                           "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]${props})\n")
      set(cases "")
      set(count 0)
    endif()
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.")
      flush_batch(TRUE)
      set(suite "${CMAKE_MATCH_1}")
      set(batches 0)
    elseif(line MATCHES "^  ([^ ]+)")
      list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
      math(EXPR count "${count} + 1")
      if(count EQUAL _vantrel_batch_size)
        flush_batch(FALSE)
      endif()
    endif()
  endforeach()
  flush_batch(TRUE)
  file(WRITE "${OUT}" "${script}")
  return()
endif()

set(_vantrel_batches_script "${CMAKE_CURRENT_LIST_FILE}")

function(vantrel_gtest_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES ${arg_PROPERTIES})
    return()
  endif()
  set(props "")
  set(key "")
  foreach(p IN LISTS arg_PROPERTIES)
    if(key STREQUAL "")
      set(key "${p}")
      continue()
    endif()
    if(key STREQUAL "TIMEOUT")
      math(EXPR p "${p} * 3")
    endif()
    list(APPEND props "${key}" "${p}")
    set(key "")
  endforeach()
  set(args "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches_args.cmake")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches.cmake")
  file(GENERATE OUTPUT "${args}" CONTENT
       "set(EMULATOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(BINARY [==[$<TARGET_FILE:${target}>]==])
set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(PROPERTIES [==[${props}]==])
set(OUT [==[${out}]==])
")
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND "${CMAKE_COMMAND}" -D "ARGS=${args}" -P "${_vantrel_batches_script}"
                     COMMENT "Listing the cases of ${target}" VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${out}")
endfunction()
