# lf_embed(target name1 file1 name2 file2 ...) turns each file (relative to the source tree, or
# an absolute path such as a generated page) into a generated .cpp that defines
# `std::string_view lf::pages::<name>()`, so the executable carries the bytes itself.
function(lf_embed target)
  set(sources)
  list(LENGTH ARGN count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARGN ${i} name)
    list(GET ARGN ${j} file)
    if(NOT IS_ABSOLUTE ${file})
      set(file ${CMAKE_SOURCE_DIR}/${file})
    endif()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embed/${name}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DIN=${file} -DOUT=${out}
              -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
      DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
      COMMENT "embedding ${file}")
    list(APPEND sources ${out})
  endforeach()
  add_library(${target} STATIC ${sources})
endfunction()
