# Batched units. A file's cost is mostly parsing the library headers it includes (Boost.Asio and
# Beast, Qt, GoogleTest), not its own code, so the files of a target compile JT_UNITY_BATCH at a
# time, as one unit. CMake's own unity build includes the files by absolute path, which would
# put the checkout's folder into ccache's key; these units include them relative to the unit, so
# a clone in another folder builds from the cache. Code compiled this way keeps file-local names
# apart: a helper of one file must not clash with another file's.
option(JT_UNITY "Compile the files of each target in batches, as one unit each" ON)
set(JT_UNITY_BATCH 16 CACHE STRING "Files compiled together as one unit")

# jt_unity(<target> [ALL]): the target's own C++ files compile JT_UNITY_BATCH at a time. Generated
# files, C files and files with settings of their own compile alone. ALL, for a project whose
# sources lie outside its own folder (CMake names their objects after the absolute path): generated
# files join the units too, and a lone file still compiles through a unit of its own.
function(jt_unity target)
  cmake_parse_arguments(U "ALL" "" "" ${ARGN})
  if(NOT JT_UNITY OR JT_UNITY_BATCH LESS 2)
    return()
  endif()
  set(settings COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
  if(NOT U_ALL)
    list(APPEND settings GENERATED)
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(srcdir ${target} SOURCE_DIR)
  get_target_property(bindir ${target} BINARY_DIR)
  set(files)
  foreach(s IN LISTS srcs)
    if(s MATCHES "\\$<" OR NOT s MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${srcdir})
    set(own FALSE)
    foreach(prop IN LISTS settings)
      get_source_file_property(v ${abs} TARGET_DIRECTORY ${target} ${prop})
      if(v)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own)
      list(APPEND files ${abs})
    endif()
  endforeach()
  list(LENGTH files n)
  if(n EQUAL 0 OR (n EQUAL 1 AND NOT U_ALL))
    return()
  endif()
  set(dir ${bindir}/${target}.unity)
  set(units)
  set(content)
  set(count 0)
  set(index 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${dir} ${f})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL JT_UNITY_BATCH)
      file(CONFIGURE OUTPUT ${dir}/unit_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND units ${dir}/unit_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content)
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/unit_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND units ${dir}/unit_${index}.cpp)
  endif()
  set_source_files_properties(${files} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  # Outside the main file GCC warns of a class whose base or field has internal linkage (a test
  # fixture or helper in an anonymous namespace): in a header such a class would differ in each
  # unit that includes it. A batched file is included once, by one unit, so the warning does not
  # apply, and the same file compiled alone gets none. Moving those types out of their anonymous
  # namespaces to silence it would let equal names of two files of one program break the
  # one-definition rule unseen.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${units} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  target_sources(${target} PRIVATE ${units})
endfunction()

# jt_unity_dir(<dir>): jt_unity for every program and library under <dir>, sub-folders included.
# KEEP_OPT: targets left at the build's optimisation; the rest compile at -O0 (test code).
function(jt_unity_dir dir)
  cmake_parse_arguments(U "O0" "" "KEEP_OPT" ${ARGN})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    if(U_O0 AND NOT t IN_LIST U_KEEP_OPT)
      target_compile_options(${t} PRIVATE -O0)
    endif()
    jt_unity(${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    jt_unity_dir(${sub} ${ARGN})
  endforeach()
endfunction()
