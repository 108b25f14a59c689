zentrova_test(recorder_settings_test SOURCES settings_test.cpp LIBS zentrova_recorder LABELS unit)
zentrova_test(recorder_capture_test SOURCES capture_test.cpp clip_save_test.cpp segment_times_test.cpp LIBS zentrova_recorder LABELS unit)
zentrova_test(recorder_control_test SOURCES control_test.cpp LIBS zentrova_recorder LABELS e2e TIMEOUT 300)
zentrova_test(recorder_recording_test SOURCES recording_test.cpp rec2_x_keys.cpp LIBS zentrova_recorder PkgConfig::REC2_XTST LABELS "e2e;x11" TIMEOUT 300)
