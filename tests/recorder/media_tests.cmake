zentrova_test(recorder_audio_feed_test SOURCES audio_feed_test.cpp LIBS zentrova_recorder LABELS unit)
zentrova_test(recorder_audio_capture_test SOURCES audio_capture_test.cpp LIBS zentrova_recorder LABELS e2e TIMEOUT 120)
zentrova_test(recorder_chime_test SOURCES chime_test.cpp LIBS zentrova_recorder LABELS e2e TIMEOUT 60)
zentrova_test(recorder_webcam_test SOURCES webcam_test.cpp LIBS zentrova_recorder LABELS unit)
