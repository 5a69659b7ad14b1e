# The libraries' include paths, from the table of their edges
# (scripts/library-edges.ini, which scripts/check-includes.py reads too).
#
# Includes keep their root-relative spelling ("streamcore/streamcore.h"). A
# library's sources do not get the source root as include path: they get a
# folder of links in the build tree that holds their own library's folders
# (`owns`) and one per used library that holds that library's public headers
# and the parts those include (`public`, `parts`). So a library compiles only
# against its own headers and the public headers of the libraries it uses; a
# private header of another library, or one of a library it does not use, is
# not found. The parts behind an umbrella header stay reachable to the compiler;
# the include check refuses them to a direct include.
#
# orbis_edges(TARGET LIBRARY) gives TARGET the include path of LIBRARY (its own
# folders privately, the public headers of it and what it uses to TARGET and
# whoever links TARGET).

set(ORBIS_EDGES_TABLE ${CMAKE_SOURCE_DIR}/scripts/library-edges.ini)
set(ORBIS_EDGES_DIR ${CMAKE_BINARY_DIR}/edges)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORBIS_EDGES_TABLE})

# A link at STAGE/PATH to the source tree's PATH; "dir/" and "dir/*" link the folder.
function(_orbis_edges_link stage path)
  string(REGEX REPLACE "/\\*?$" "" path "${path}")
  if(path MATCHES "\\*")
    message(FATAL_ERROR "${ORBIS_EDGES_TABLE}: only a whole folder (dir/*) may be a pattern: ${path}")
  endif()
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${path})
    message(FATAL_ERROR "${ORBIS_EDGES_TABLE}: ${path} does not exist")
  endif()
  get_filename_component(parent ${stage}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${stage}/${path} SYMBOLIC)
endfunction()

file(REMOVE_RECURSE ${ORBIS_EDGES_DIR})
file(STRINGS ${ORBIS_EDGES_TABLE} _orbis_edges_lines)
set(_library "")
set(ORBIS_EDGE_LIBRARIES "")
foreach(line IN LISTS _orbis_edges_lines)
  if(line MATCHES "^\\[library ([A-Za-z0-9_]+)\\]")
    set(_library ${CMAKE_MATCH_1})
    list(APPEND ORBIS_EDGE_LIBRARIES ${_library})
  elseif(line MATCHES "^\\[")
    set(_library "")
  elseif(_library AND line MATCHES "^(owns|public|parts|uses)[ \t]*=(.*)$")
    separate_arguments(_values UNIX_COMMAND "${CMAKE_MATCH_2}")
    set(_edges_${_library}_${CMAKE_MATCH_1} ${_values})
  endif()
endforeach()

foreach(library IN LISTS ORBIS_EDGE_LIBRARIES)
  foreach(path IN LISTS _edges_${library}_owns)
    _orbis_edges_link(${ORBIS_EDGES_DIR}/${library}/own ${path})
  endforeach()
  # Whole folders first; a header inside a linked folder needs no link of its own.
  file(MAKE_DIRECTORY ${ORBIS_EDGES_DIR}/${library}/public)
  set(paths ${_edges_${library}_public} ${_edges_${library}_parts})
  set(folders ${paths})
  list(FILTER folders INCLUDE REGEX "/\\*?$")
  list(FILTER paths EXCLUDE REGEX "/\\*?$")
  foreach(path IN LISTS folders paths)
    set(covered FALSE)
    foreach(folder IN LISTS folders)
      string(REGEX REPLACE "\\*$" "" folder "${folder}")
      string(FIND "${path}" "${folder}" at)
      if(at EQUAL 0 AND NOT path STREQUAL folder AND NOT path STREQUAL "${folder}*")
        set(covered TRUE)
      endif()
    endforeach()
    if(NOT covered)
      _orbis_edges_link(${ORBIS_EDGES_DIR}/${library}/public ${path})
    endif()
  endforeach()
  add_library(orbis_edges_${library} INTERFACE)
  target_include_directories(orbis_edges_${library} INTERFACE ${ORBIS_EDGES_DIR}/${library}/public)
  foreach(used IN LISTS _edges_${library}_uses)
    target_link_libraries(orbis_edges_${library} INTERFACE orbis_edges_${used})
  endforeach()
endforeach()

function(orbis_edges target library)
  if(NOT library IN_LIST ORBIS_EDGE_LIBRARIES)
    message(FATAL_ERROR "orbis_edges: ${library} is not a library of ${ORBIS_EDGES_TABLE}")
  endif()
  get_target_property(type ${target} TYPE)
  target_include_directories(${target} PRIVATE ${ORBIS_EDGES_DIR}/${library}/own)
  if(type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE orbis_edges_${library})
  else()
    target_link_libraries(${target} PUBLIC orbis_edges_${library})
  endif()
endfunction()
