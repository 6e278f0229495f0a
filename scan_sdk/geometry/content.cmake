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

# The scene reader's photo blocks read image headers with stb_image (its implementation lives
# in Debian's libstb).
if(TARGET velm_interface)
  target_link_libraries(velm_interface PRIVATE stb)
endif()
# The test writer's photo blocks hold small JPEG files from stb_image_write.
if(TARGET quillon_scene_writer)
  target_link_libraries(quillon_scene_writer PRIVATE stb)
endif()

# Malformed content blocks, in a program of their own: it replaces operator new to watch the
# largest allocation of each read.
if(NOT ORD_FUZZ AND TARGET quillon_scene_writer)
  ord_add_gtest(sdk_content_malformed_tests LABEL sdk
    SOURCES ${PROJECT_SOURCE_DIR}/scan_sdk/reader/tests/malformed_content.cpp
    LIBS velm_interface quillon_scene_writer
    INCLUDES ${PROJECT_SOURCE_DIR}/scan_sdk/reader/tests)
endif()

# Seeds of every content block kind and of exchange files for the scene reader's fuzz target.
if(ORD_FUZZ AND TARGET quillon_scene_writer)
  add_executable(sdk_fuzz_make_content_seeds ${PROJECT_SOURCE_DIR}/scan_sdk/reader/fuzz/make_content_seeds.cpp)
  target_link_libraries(sdk_fuzz_make_content_seeds PRIVATE quillon_scene_writer)
endif()

# Exchange files through the exported facade alone.
if(NOT ORD_FUZZ AND EXISTS "${PROJECT_SOURCE_DIR}/scan_sdk/api/CMakeLists.txt")
  ord_add_gtest(sdk_api_exchange_tests LABEL sdk
    SOURCES ${PROJECT_SOURCE_DIR}/scan_sdk/api/tests/exchange_caller.cpp LIBS Quillon_x64)
endif()
