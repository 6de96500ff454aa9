# Top-level sources: the INI engine, settings and storage.

# The INI engine alone: the standard library and the platform's file calls, nothing else
# (the tunnel manager links only this).
if(VT_WINDOWS)
  vt_add_library(vt_inifile SOURCES ini.cpp ini_file_win.cpp)
else()
  vt_add_library(vt_inifile SOURCES ini.cpp ini_file_posix.cpp)
endif()

if(VT_WINDOWS)
  set(VT_STORAGE_PLATFORM storage_platform_win.cpp)
else()
  set(VT_STORAGE_PLATFORM storage_platform_posix.cpp)
endif()
vt_add_library(vt_settings
  SOURCES
    ini_escape.cpp
    settings_hooks.cpp
    settings_text.cpp
    settings_reader.cpp
    settings_writer.cpp
    profile_lines.cpp
    storage_hostkeys.cpp
    storage_hostca.cpp
    storage_lists.cpp
    storage_recent.cpp
    storage_jumplist.cpp
    storage_sesstree.cpp
    storage_seed.cpp
    storage_cleanup.cpp
    settings_prefs.cpp
    settings_maps.cpp
    settings_load.cpp
    settings_save.cpp
    settings_session.cpp
    session_tree.cpp
    ${VT_STORAGE_PLATFORM}
  DEPS vt_utils vt_inifile)
if(VT_WINDOWS)
  # The core's code-page calls live in the Windows layer, which needs the core in turn: declare
  # the cycle so that every library linking the core gets both, in a repeated group.
  if(TARGET vt_windows)
    target_link_libraries(vt_utils INTERFACE vt_windows)
  endif()
  target_link_libraries(vt_settings PUBLIC crypt32)
endif()
