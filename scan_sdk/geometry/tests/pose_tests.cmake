ord_add_gtest(sdk_pose_tests LABEL sdk SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pose.cpp LIBS quillon_geometry)
