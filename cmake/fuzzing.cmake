# libFuzzer targets. The host build is g++, so clang++ is run directly on a
# target's sources, with AddressSanitizer and UBSan; each target is a test
# that fuzzes for a few seconds. Without clang++ and its libFuzzer the test
# is skipped (exit 77).
#
#   add_fuzz_test(TARGET TEST NAME SOURCES file... [INCLUDES dir...]
#                 [LIBRARIES file...] [DEPENDS file...] [ARGS arg...])
#
# builds ${CMAKE_CURRENT_BINARY_DIR}/TARGET (the target build_TARGET, part of
# `all`) and adds the test NAME, which runs it for 5 s with ARGS; a crash
# leaves its input as TARGET-crash-* beside it.

find_program(FUZZ_CLANGXX NAMES clang++ clang++-14)
set(FUZZ_FLAGS -std=c++20 -O1 -g -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=undefined)

function(add_fuzz_test target)
  cmake_parse_arguments(PARSE_ARGV 1 fuzz "" "TEST" "SOURCES;INCLUDES;LIBRARIES;DEPENDS;ARGS")
  set(can_fuzz FALSE)
  if(FUZZ_CLANGXX)
    set(probe_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_probe)
    file(MAKE_DIRECTORY ${probe_dir})
    file(WRITE ${probe_dir}/fuzz_probe.cpp
         "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n")
    execute_process(COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} fuzz_probe.cpp -o fuzz_probe
                    WORKING_DIRECTORY ${probe_dir} RESULT_VARIABLE probe OUTPUT_QUIET ERROR_QUIET)
    if(probe EQUAL 0)
      set(can_fuzz TRUE)
    endif()
  endif()

  if(NOT can_fuzz)
    set(missing "clang++ with libFuzzer is missing (Debian: clang, libclang-rt-14-dev)")
    add_test(NAME ${fuzz_TEST} COMMAND sh -c "echo '${fuzz_TEST} skipped: ${missing}' >&2; exit 77")
    set_tests_properties(${fuzz_TEST} PROPERTIES SKIP_RETURN_CODE 77)
    return()
  endif()

  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(includes "")
  foreach(dir IN LISTS fuzz_INCLUDES)
    list(APPEND includes -I${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${includes} ${fuzz_SOURCES} ${fuzz_LIBRARIES} -o ${output}
    DEPENDS ${fuzz_SOURCES} ${fuzz_DEPENDS}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    COMMENT "Building the fuzz target ${target} with clang++"
    VERBATIM)
  add_custom_target(build_${target} ALL DEPENDS ${output})
  add_test(NAME ${fuzz_TEST}
           COMMAND ${output} -max_total_time=5 -print_final_stats=1 -artifact_prefix=${output}- ${fuzz_ARGS})
  set_tests_properties(${fuzz_TEST} PROPERTIES TIMEOUT 120)
endfunction()
