# The layer view made twice in one place, the second time from a tightened
# row: what the row no longer names is gone, a link to another tree is made
# again, and what is left is the row exactly.
#   cmake -DMODULE=<qel-layer-view.cmake> -DWORK=<empty scratch dir> -P layer_view_test.cmake
include(${MODULE})
set(root ${WORK}/src)
set(view ${WORK}/layers/high)
foreach(folder high low other util)
  file(MAKE_DIRECTORY ${root}/${folder} ${WORK}/old/${folder})
endforeach()

function(expect_view)
  file(GLOB present LIST_DIRECTORIES true RELATIVE ${view} ${view}/*)
  list(SORT present)
  set(wanted ${ARGN})
  list(SORT wanted)
  if(NOT present STREQUAL wanted)
    message(FATAL_ERROR "the view holds '${present}', not '${wanted}'")
  endif()
  foreach(entry ${wanted})
    file(READ_SYMLINK ${view}/${entry} target)
    if(NOT target STREQUAL "${root}/${entry}")
      message(FATAL_ERROR "${view}/${entry} points to ${target}, not ${root}/${entry}")
    endif()
  endforeach()
endfunction()

qel_layer_view(${view} ${root} high util low other)
expect_view(high util low other)

# A stray file, and a link left from a source tree at another place.
file(WRITE ${view}/stray "")
file(REMOVE ${view}/util)
file(CREATE_LINK ${WORK}/old/util ${view}/util SYMBOLIC)
qel_layer_view(${view} ${root} high util low)
expect_view(high util low)

qel_layer_view(${view} ${root} high util)
expect_view(high util)
# The sources the links pointed to are untouched.
foreach(folder high low other util)
  if(NOT IS_DIRECTORY ${root}/${folder})
    message(FATAL_ERROR "${root}/${folder} is gone")
  endif()
endforeach()
message(STATUS "the view follows its row")
