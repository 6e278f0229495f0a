# Scene content: annotation fields, annotations, primitive geometry and coverage.
find_package(Boost 1.74 REQUIRED)
target_sources(quillon_geometry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/AnnotationFields.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/SceneAnnotation.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/PrimitiveGeometry.cpp)
target_link_libraries(quillon_geometry PUBLIC Boost::headers)

if(NOT ORD_FUZZ)
  ord_add_gtest(sdk_content_tests LABEL sdk
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_annotation_fields.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_scene_annotation.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_primitive_coverage.cpp
    LIBS quillon_geometry)
endif()
