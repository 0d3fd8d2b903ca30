# qel_layer_view(<view> <source-root> <folders...>): makes <view> a directory
# of symbolic links <view>/<folder> -> <source-root>/<folder>, one for each
# folder given and nothing else. It is made again at every configure, so a
# folder taken out of a row of the table of uses is gone from an existing
# build tree too; anything else found there is removed.
function(qel_layer_view view root)
  set(wanted ${ARGN})
  list(REMOVE_DUPLICATES wanted)
  file(MAKE_DIRECTORY ${view})
  file(GLOB present LIST_DIRECTORIES true RELATIVE ${view} ${view}/*)
  foreach(entry ${present})
    set(path ${view}/${entry})
    if(IS_SYMLINK ${path})
      file(READ_SYMLINK ${path} target)
      list(FIND wanted ${entry} at)
      if(at EQUAL -1 OR NOT target STREQUAL "${root}/${entry}")
        file(REMOVE ${path})
      endif()
    elseif(IS_DIRECTORY ${path})
      # Never a recursive removal here: a view only ever holds links.
      message(FATAL_ERROR "${path}: a directory in the layer view, not a link; remove it by hand")
    else()
      file(REMOVE ${path})
    endif()
  endforeach()
  foreach(used ${wanted})
    if(NOT IS_SYMLINK ${view}/${used})
      file(CREATE_LINK ${root}/${used} ${view}/${used} SYMBOLIC)
    endif()
  endforeach()
endfunction()
