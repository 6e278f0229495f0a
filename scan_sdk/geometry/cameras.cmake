# Cameras, set-up and ray tables, normals, robust-estimator settings and tag fusion.
target_sources(quillon_geometry PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/Camera.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/CameraSetup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/CameraHelper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Normals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/MestimatorSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TagFusion.cpp
)
if(NOT ORD_FUZZ)
  ord_add_gtest(sdk_camera_tests LABEL sdk
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/camera_model_tests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/camera_helper_tests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/camera_normals_tests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/camera_settings_tests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/tag_fusion_tests.cpp
    LIBS quillon_geometry)
endif()
