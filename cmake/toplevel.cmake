vt_add_library(vt_session SOURCES logging.cpp log_file.cpp log_filename.cpp log_packet.cpp ldisc.cpp DEPS vt_utils vt_terminal)
