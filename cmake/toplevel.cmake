# Top-level sources: one library per concern.
vt_add_library(vt_dialog SOURCES ${CMAKE_SOURCE_DIR}/dialog.cpp ${CMAKE_SOURCE_DIR}/dialog_engine.cpp ${CMAKE_SOURCE_DIR}/dialog_layout.cpp DEPS vt_utils)
