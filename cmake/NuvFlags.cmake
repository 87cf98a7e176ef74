# One place for the warnings and flags of every target of ours.
function(nuv_target_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -fno-strict-aliasing)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
      C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  # Site tags name files relative to the source tree.
  target_compile_options(${target} PRIVATE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
  if(NUV_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(NUV_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

function(nuv_target_link_flags target)
  get_target_property(type ${target} TYPE)
  if(NUV_SANITIZE)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(NUV_TSAN)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  elseif(type STREQUAL "SHARED_LIBRARY")
    # A missing function fails the build, not the first program linked against it.
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
endfunction()
