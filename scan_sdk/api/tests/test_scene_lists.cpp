// Scene list getters, records and photo pixels as a caller sees them.
#include "QuillonAPI.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {

const std::string kDir = QUILLON_LIST_FIXTURES;
std::string fixture(const std::string& name) { return kDir + "/" + name; }

// 64-bit FNV-1a, the identifier hash of the annotation records.
std::uint64_t fnv(const std::string& s) {
    // XOR comes before the multiply, which is what makes this the 1a variant. The loop variable is
    // unsigned char so that a byte of 0x80 or above changes only the low eight bits; a signed char
    // would be sign-extended into the upper ones. The product wraps modulo 2^64, as unsigned
    // arithmetic does.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

TEST(QuillonSceneLists, WithoutASceneNothingIsHandedOut) {
    QuillonAPI api;
    // Starts as a non-null pointer that is never dereferenced, so the nullptr check below proves
    // that the getter cleared it even though it failed.
    QL_ControlTarget* targets = reinterpret_cast<QL_ControlTarget*>(&api);
    // An arbitrary marker: with no scene open the getter answers 1 and leaves the count as it was.
    std::size_t count = 42;
    EXPECT_EQ(api.getSceneControlTargets(targets, count), 1);
    EXPECT_EQ(targets, nullptr);
    EXPECT_EQ(count, 42u);
    QL_PhotoAnnotation* photos = nullptr;
    EXPECT_EQ(api.getScenePhotoAnnotations(photos, count), 1);
    EXPECT_EQ(api.numSceneControlTargets(), 0u);
    EXPECT_EQ(api.numScenePhotoAnnotations(), 0u);
    unsigned char px[3];
    EXPECT_EQ(api.getImageData(0, px), 1);
    // Every release overload takes null.
    api.free_QL_Buffer(static_cast<QL_ControlTarget*>(nullptr));
    api.free_QL_Buffer(static_cast<QL_ControlTargetDistance*>(nullptr));
    api.free_QL_Buffer(static_cast<QL_ReferencePoint*>(nullptr));
    api.free_QL_Buffer(static_cast<QL_GnssData*>(nullptr));
    api.free_QL_Buffer(static_cast<QL_LengthMeasurement*>(nullptr));
    api.free_QL_Buffer(static_cast<QL_Image2D*>(nullptr));
    api.free_QL_Buffer(static_cast<QL_PointAnnotation*>(nullptr));
    api.free_QL_Buffer(static_cast<QL_PhotoAnnotation*>(nullptr));
    api.free_QL_Buffer(static_cast<QL_PlaneAnnotation*>(nullptr));
    api.free_QL_Buffer(static_cast<QL_CylinderAnnotation*>(nullptr));
    api.free_QL_Buffer(static_cast<QL_AprilTagInformation*>(nullptr));
}

TEST(QuillonSceneLists, ControlGnssAndMeasurements) {
    QuillonAPI api;
    ASSERT_EQ(api.open(fixture("lists.ql").c_str(), nullptr), 0);
    std::size_t count = 0;
    QL_ControlTarget* targets = nullptr;
    ASSERT_EQ(api.getSceneControlTargets(targets, count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(targets[1].id, "t-2");
    EXPECT_EQ(targets[1].name, "second");
    EXPECT_EQ(targets[1].z, 6.0);
    api.free_QL_Buffer(targets);
    QL_ControlTargetDistance* distances = nullptr;
    ASSERT_EQ(api.getSceneControlTargetDistances(distances, count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(distances[0].targets[1], "t-2");
    // Exact comparison of doubles: the distance has to arrive as the same double that the literal
    // gives, so a detour through float would fail here.
    EXPECT_EQ(distances[0].distance, 5.196);
    api.free_QL_Buffer(distances);
    QL_ReferencePoint* refs = nullptr;
    ASSERT_EQ(api.getSceneReferencePoints(refs, count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(refs[0].name, "ref");
    EXPECT_EQ(refs[0].y, 8.5f);
    api.free_QL_Buffer(refs);
    QL_GnssData* gnss = nullptr;
    ASSERT_EQ(api.getSceneGnssDataList(gnss, count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(gnss[0].primaryValue, 1.0);
    EXPECT_EQ(gnss[0].secondTime.words[6], 14u);
    EXPECT_EQ(gnss[0].gnssWordG, 16u);
    EXPECT_EQ(gnss[0].gnssValueJ, 8.0);
    api.free_QL_Buffer(gnss);
    QL_LengthMeasurement* m = nullptr;
    ASSERT_EQ(api.getSceneLengthMeasurements(m, count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(m[0].end[2], 6.0);
    EXPECT_EQ(m[0].reserved[0], 0u);
    api.free_QL_Buffer(m);

    // 1000 measurements are the most the getter hands out; with 1001 it answers 2. Both counts are
    // written as unsigned so that the two tuples have one type, which the braced list needs.
    for (const auto& [name, code, n] : {std::tuple{"measurements_1000.ql", 0, 1000u},
                                        std::tuple{"measurements_1001.ql", 2, 0u}}) {
        QuillonAPI many;
        ASSERT_EQ(many.open(fixture(name).c_str(), nullptr), 0);
        // Non-null again, so that the refused call has to reset it; the release at the end of the
        // loop then receives null rather than this bogus address.
        m = reinterpret_cast<QL_LengthMeasurement*>(&many);
        EXPECT_EQ(many.getSceneLengthMeasurements(m, count), code) << name;
        // Unlike the call without a scene, a refusal for too many entries does overwrite the
        // count, with 0.
        EXPECT_EQ(count, n) << name;
        EXPECT_EQ(m == nullptr, code != 0) << name;
        // The plain counter is not capped: it still reports 1001 where the getter refuses. The
        // name is wrapped in std::string because comparing two const char* would compare
        // addresses.
        EXPECT_EQ(many.numSceneLengthMeasurements(), std::string(name) == "measurements_1000.ql" ? 1000u : 1001u);
        many.free_QL_Buffer(m);
    }
}

TEST(QuillonSceneLists, AnnotationsAndTheirRecords) {
    QuillonAPI api;
    ASSERT_EQ(api.open(fixture("lists.ql").c_str(), nullptr), 0);
    std::size_t count = 0;
    QL_PointAnnotation* points = nullptr;
    ASSERT_EQ(api.getScenePointAnnotations(points, count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(points[0].caption, "cap");
    EXPECT_EQ(points[0].details, nullptr);
    EXPECT_EQ(points[1].caption, nullptr);
    EXPECT_EQ(points[0].uniqueID, fnv("same-id"));
    // The identifier depends on the id text alone, so two records with the same id share it; it
    // cannot serve as a unique key within a list.
    EXPECT_EQ(points[1].uniqueID, points[0].uniqueID);
    EXPECT_EQ(points[0].position[0], 1.5);
    EXPECT_EQ(points[0].pose[12], 10.0);
    EXPECT_EQ(points[0].pose[15], 1.0);

    // Copies own their texts; moves hand them over.
    {
        QL_PointAnnotation copy = points[0];
        // Compares the addresses, not the texts: a shared pointer would be released by both
        // records.
        ASSERT_NE(copy.caption, points[0].caption);
        EXPECT_STREQ(copy.caption, "cap");
        QL_PointAnnotation moved = std::move(copy);
        // Reading the moved-from record is deliberate: its caption must be null, or both
        // destructors would release the same text.
        EXPECT_EQ(copy.caption, nullptr);
        EXPECT_STREQ(moved.caption, "cap");
        QL_PointAnnotation assigned;
        assigned = moved;
        // Self-assignment must not release the caption before copying it.
        assigned = assigned;
        EXPECT_STREQ(assigned.caption, "cap");
        assigned = std::move(moved);
        EXPECT_EQ(moved.caption, nullptr);
        // Built by copying, so the array still owns its own texts and is released separately
        // below.
        std::vector<QL_PointAnnotation> grown(points, points + 2);
        grown.resize(40);  // reallocation moves the records
        EXPECT_STREQ(grown[0].caption, "cap");
    }
    api.free_QL_Buffer(points);

    QL_PhotoAnnotation* photos = nullptr;
    ASSERT_EQ(api.getScenePhotoAnnotations(photos, count), 0);
    ASSERT_EQ(count, 8u);
    EXPECT_EQ(api.numScenePhotoAnnotations(), 8u);
    EXPECT_EQ(photos[0].uniqueID(), fnv("jpg"));
    EXPECT_EQ(photos[0].image.hasImage, 1u);
    EXPECT_EQ(photos[0].image.handle, 1u);
    // An annotation photo's handle is its index shifted left by 8 with 1 in the low byte: index 0
    // gives 1, index 1 gives 257.
    EXPECT_EQ(photos[1].image.handle, (1u << 8) | 1u);
    EXPECT_EQ(photos[0].image.width, 8);
    // 12000 pixels wide: no image.
    EXPECT_EQ(photos[4].image.hasImage, 0u);
    // Zero is no proof of a missing image, since it is also the valid handle of the first
    // high-resolution photo; hasImage is what tells them apart.
    EXPECT_EQ(photos[4].image.handle, 0u);
    // No enabled photo field: the record has no image, the getter carries on.
    EXPECT_EQ(photos[7].uniqueID(), fnv("no-field"));
    EXPECT_EQ(photos[7].image.hasImage, 0u);
    // This copy outlives the array released below, so its destructor must not depend on anything
    // the array owned.
    QL_PhotoAnnotation copy = photos[2];
    EXPECT_EQ(copy.image.handle, photos[2].image.handle);
    api.free_QL_Buffer(photos);
}

TEST(QuillonSceneLists, PhotoPixelsByHandle) {
    QuillonAPI api;
    ASSERT_EQ(api.open(fixture("lists.ql").c_str(), nullptr), 0);
    std::size_t count = 0;
    QL_Image2D* images = nullptr;
    ASSERT_EQ(api.getSceneHighResPhotos(images, count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(images[0].width, 8);
    EXPECT_EQ(images[0].height, 6);
    EXPECT_EQ(images[0].hasImage, 1u);
    EXPECT_EQ(images[0].pose[12], 1.0);
    EXPECT_EQ(images[0].pose[15], 1.0);
    EXPECT_EQ(images[1].hasImage, 0u);  // no photo bytes
    EXPECT_EQ(images[1].handle, 0u);
    // The handles are plain numbers resolved by the API object, so pixels can still be fetched
    // once the list is released.
    api.free_QL_Buffer(images);

    std::vector<unsigned char> px(8 * 6 * 3, 1);
    // A low byte of 0 selects the high-resolution photos, with the index in the bits above it.
    EXPECT_EQ(api.getImageData(0u << 8, px.data()), 0);
    EXPECT_EQ(api.getImageData(1u << 8, px.data()), 3);  // empty photo
    // Index 2 is one past the two photos, which gives code 2.
    EXPECT_EQ(api.getImageData(2u << 8, px.data()), 2);
    // Here the low byte is 2, which is neither photo source, so the answer is 6 rather than an
    // index error.
    EXPECT_EQ(api.getImageData(2, px.data()), 6);

    // Indices 0 to 7 are the eight annotations and 8 is one past the end, hence code 2. Index 4 is
    // the 12000-pixel-wide picture and index 7 the record without a photo field: both list no
    // image, yet their codes differ (4 and 3).
    struct Case {
        unsigned index;
        int code;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 5}, {4, 4}, {5, 0}, {6, 5}, {7, 3}, {8, 2}};
    for (const Case& c : cases) {
        // Refilled with 1 for each case, so bytes left by an earlier decode cannot pass for this
        // one's. It holds 144 bytes, and the 4 x 3 pictures need only 36.
        std::vector<unsigned char> out(8 * 6 * 3, 1);
        EXPECT_EQ(api.getImageData((c.index << 8) | 1u, out.data()), c.code) << c.index;
        // Checks the last pixel, (3, 2), at byte 3 * (2 * 4 + 3) = 33: 40 * 3 = 120 and 50 * 2 =
        // 100. It is found there only if rows are packed at the picture's own width of 4.
        if (c.index == 1 || c.index == 2) {
            // PNG and TIFF of 4 x 3: pixel (x, y) = (40 x, 50 y, 7).
            EXPECT_EQ(out[3 * (2 * 4 + 3) + 0], 120) << c.index;
            EXPECT_EQ(out[3 * (2 * 4 + 3) + 1], 100) << c.index;
            EXPECT_EQ(out[3 * (2 * 4 + 3) + 2], 7) << c.index;
        }
        if (c.index == 5) {
            // The 1 is the fill value from above; code 0 alone therefore does not tell a caller
            // that pixels were written.
            EXPECT_EQ(out[0], 1);  // a kind without a decoder writes nothing
        }
    }
}

} // namespace
