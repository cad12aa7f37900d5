# The host code's stricter warnings, which the firmware already has:
# shadowed names and implicit conversions that can change a value or its
# sign. Given per directory (every target made there and below), so that
# code still being reworked elsewhere can take them later.
set(ADCSTREAM_STRICT_WARNINGS -Wshadow -Wconversion -Wsign-conversion)

# adcstream_strict_warnings(DIRECTORIES dir... [EXCEPT_SOURCES file...])
function(adcstream_strict_warnings)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "DIRECTORIES;EXCEPT_SOURCES")
  set(pending ${arg_DIRECTORIES})
  while(pending)
    list(POP_FRONT pending directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
        target_compile_options(${target} PRIVATE ${ADCSTREAM_STRICT_WARNINGS})
      endif()
    endforeach()
    get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})
  endwhile()
  # Source options come after the target's on the command line: these
  # files are compiled as before.
  foreach(source IN LISTS arg_EXCEPT_SOURCES)
    get_filename_component(source_dir ${source} DIRECTORY)
    set_property(SOURCE ${source} DIRECTORY ${source_dir} APPEND PROPERTY COMPILE_OPTIONS
                 -Wno-shadow -Wno-conversion -Wno-sign-conversion)
  endforeach()
endfunction()
