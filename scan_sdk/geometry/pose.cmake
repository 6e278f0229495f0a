# Poses (similarity transforms in double precision) and the AprilTag detection record.
target_sources(quillon_geometry PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/Pose.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/AprilTagRecord.cpp)
if(NOT ORD_FUZZ AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/tests/pose_tests.cmake")
  include("${CMAKE_CURRENT_LIST_DIR}/tests/pose_tests.cmake")
endif()
