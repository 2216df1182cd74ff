# Run by `cmake --install` once the component's files are in place (the
# last install rule of the component): writes
# share/ombrel/ombrel-install.entries, one line per entry this install put
# under the prefix, a folder's with a trailing "/", itself included. The
# updater replaces an install folder only when it holds these entries and
# nothing else, so a tree installed into a shared prefix (/usr/local,
# ~/.local) is never swapped away with what else lives there.
set(_ombrel_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_ombrel_list "share/ombrel/ombrel-install.entries")
string(LENGTH "${_ombrel_root}/" _ombrel_cut)
set(_ombrel_entries "${_ombrel_list}")
foreach(_ombrel_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(SUBSTRING "${_ombrel_file}" 0 ${_ombrel_cut} _ombrel_head)
  if(NOT _ombrel_head STREQUAL "${_ombrel_root}/")
    continue()
  endif()
  string(SUBSTRING "${_ombrel_file}" ${_ombrel_cut} -1 _ombrel_path)
  if(IS_DIRECTORY "${_ombrel_file}" AND NOT IS_SYMLINK "${_ombrel_file}")
    list(APPEND _ombrel_entries "${_ombrel_path}/")
  else()
    list(APPEND _ombrel_entries "${_ombrel_path}")
  endif()
  # Every folder on the way belongs to the tree too.
  get_filename_component(_ombrel_parent "${_ombrel_path}" DIRECTORY)
  while(NOT _ombrel_parent STREQUAL "")
    list(APPEND _ombrel_entries "${_ombrel_parent}/")
    get_filename_component(_ombrel_parent "${_ombrel_parent}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES _ombrel_entries)
list(SORT _ombrel_entries)
list(JOIN _ombrel_entries "\n" _ombrel_text)
file(WRITE "${_ombrel_root}/${_ombrel_list}" "${_ombrel_text}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_ombrel_root}/${_ombrel_list}")
