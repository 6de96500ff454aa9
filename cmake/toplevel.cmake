# Top-level sources: the INI engine, settings and storage, logging and the line discipline.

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
  DEPS vt_utils vt_inifile vt_proxy)
if(VT_WINDOWS)
  target_link_libraries(vt_settings PUBLIC crypt32)
endif()

# The session log, the event log and the line discipline.
vt_add_library(vt_session SOURCES logging.cpp log_file.cpp log_filename.cpp log_packet.cpp ldisc.cpp DEPS vt_utils vt_terminal)
# The terminal calls the line discipline and the logs in turn.
target_link_libraries(vt_terminal PUBLIC vt_session)

# The configuration dialog's portable description and engine.
vt_add_library(vt_dialog SOURCES ${CMAKE_SOURCE_DIR}/dialog.cpp ${CMAKE_SOURCE_DIR}/dialog_engine.cpp ${CMAKE_SOURCE_DIR}/dialog_layout.cpp DEPS vt_utils)

# The settings panels of the configuration box.
vt_add_library(vt_config SOURCES ${CMAKE_SOURCE_DIR}/config.cpp ${CMAKE_SOURCE_DIR}/config_session.cpp ${CMAKE_SOURCE_DIR}/config_terminal.cpp ${CMAKE_SOURCE_DIR}/config_window.cpp ${CMAKE_SOURCE_DIR}/config_connection.cpp ${CMAKE_SOURCE_DIR}/config_protocols.cpp ${CMAKE_SOURCE_DIR}/config_ssh.cpp ${CMAKE_SOURCE_DIR}/config_ssh_editors.cpp ${CMAKE_SOURCE_DIR}/config_hostca.cpp ${CMAKE_SOURCE_DIR}/config_profiles.cpp DEPS vt_utils vt_dialog vt_settings vt_keyfile)

# Command-line options.
vt_add_library(vt_cmdline SOURCES cmdline.cpp DEPS vt_utils vt_settings vt_proxy vt_terminal)

# The front end's portable pieces: the event-log store and the joined text of a seat's
# questions.
vt_add_library(vt_frontend SOURCES eventlog_store.cpp dialogtext_join.cpp DEPS vt_utils)
if(VT_WINDOWS)
  # The window's dialogs store host keys, use the event-log store and show the source commit.
  target_link_libraries(vt_windows PUBLIC vt_frontend vt_settings vt_config)
  execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE VT_SOURCE_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE VT_GIT_RESULT ERROR_QUIET)
  if(NOT VT_GIT_RESULT EQUAL 0)
    set(VT_SOURCE_COMMIT unknown)
  endif()
  set_source_files_properties(${CMAKE_SOURCE_DIR}/windows/win_about.cpp TARGET_DIRECTORY vt_windows PROPERTIES
                              COMPILE_DEFINITIONS "VT_SOURCE_COMMIT=\"${VT_SOURCE_COMMIT}\"")
endif()

# Key files: types, public keys, private keys (own format and SSH-1), the key algorithms by
# name, fingerprints.
# The lookup by name and the fingerprints need only the crypto and core code; programs that
# compile the crypto sources themselves add these two.
set(VT_KEY_LOOKUP_SOURCES ${CMAKE_SOURCE_DIR}/key_alg_list.cpp ${CMAKE_SOURCE_DIR}/key_fingerprint.cpp)
vt_add_library(vt_keyfile SOURCES keyfile_type.cpp keyfile_public.cpp keyfile_private.cpp keyfile_ssh1.cpp ${VT_KEY_LOOKUP_SOURCES} DEPS vt_utils vt_crypto)
# The certificate code looks key algorithms up by name and prints fingerprints with the key-file
# functions, which in turn use the key tables: the two libraries depend on each other.
target_link_libraries(vt_crypto PUBLIC vt_keyfile)
