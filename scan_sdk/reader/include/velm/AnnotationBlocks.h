// Readers of the annotation blocks of all three generations: the common point part (200, 250,
// 310) and the typed blocks that wrap it (primitives, photos, unfinished and coordinate
// annotations). Each reader starts at the block body and reads exactly its block.
#pragma once

#include "qgeom/SceneAnnotation.h"

#include <cstdint>
#include <istream>

namespace velm_interface {

// Annotation block numbers by generation (index 0-2) and kind.
struct AnnotationFamily {
    std::uint32_t common, primitive, photo, unfinished, coord;
};
inline constexpr AnnotationFamily kAnnotationFamilies[3] = {
    {200, 201, 203, 204, 205}, {250, 251, 252, 253, 254}, {310, 311, 312, 313, 314}};

// Generation (1-3) of an annotation block number, 0 for any other block.
int annotationGeneration(std::uint32_t type);

void readAnnotationCommonV1(std::istream& in, SceneAnnotation& a, std::uint32_t size);
void readAnnotationCommonV2(std::istream& in, SceneAnnotation& a, std::uint32_t size);
void readAnnotationCommonV3(std::istream& in, SceneAnnotation& a, std::uint32_t size);

// Typed blocks of generation 1-3; the annotation built (if any) is appended to the list.
void readPrimitiveAnnotationBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t size, int generation);
void readPhotoAnnotationBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t size, int generation);
void readUnfinishedAnnotationBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t size, int generation);
void readCoordAnnotationBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t size, int generation);

// Any annotation block (200-205 but 202, 250-254, 310-314) into the list.
void readAnnotationBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t type, std::uint32_t size);

// Six f64 of an SE(3) logarithm (translation part, rotation vector) into rotation and translation.
void readAnnotationPose(std::istream& in, TooN::Matrix<3, 3, double>& rotation, TooN::Vector<3, double>& translation);
void readCoverageTree(CoverageTree& tree, std::istream& in);
void readPlaneGeometry(PlaneGeometry& g, std::istream& in);
void readCylinderGeometry(CylinderGeometry& g, std::istream& in);

} // namespace velm_interface
