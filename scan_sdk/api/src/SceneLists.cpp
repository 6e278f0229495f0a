// The scene's list getters and counts, and the photo pixel query.
#include "qbase/Assert.h"
#define QUILLON_BASE_EXCEPTIONS_DECLARED
#include "QuillonAPI.h"

#include "QlRecordFill.h"

#include "qbase/Png.h"
#include "qgeom/AnnotationFields.h"
#include "qgeom/SceneAnnotation.h"
#include "velm/ImageFiles.h"
#include "velm/PhotoBlocks.h"
#include "velm/SceneRecord.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

using velm_interface::VelmQlFileInterface;

namespace {

constexpr std::size_t kListLimit = 1000;
// Photos are decoded only when their recorded size lies within this bound on both sides.
constexpr std::int32_t kMaxPhotoSide = 10000;

bool sceneReady(const VelmQlFileInterface* scene) { return scene && scene->metadataRead; }

// The list protocol shared by every getter: out null first; 1 without a scene (count
// untouched); over the limit 2 with count 0; an empty list 0 with out null; otherwise a new
// array of default records that fill(i, record) completes.
template <class Record, class Fill>
int handOutList(const VelmQlFileInterface* scene, std::size_t n, std::size_t limit, Record*& out, std::size_t& count,
                Fill fill) {
    out = nullptr;
    if (!sceneReady(scene)) return 1;
    if (n > limit) {
        count = 0;
        return 2;
    }
    count = n;
    if (n == 0) return 0;
    Record* records = new Record[n]();
    try {
        for (std::size_t i = 0; i < n; ++i) fill(i, records[i]);
    } catch (...) {
        delete[] records;
        throw;
    }
    out = records;
    return 0;
}

char* textCopy(const std::string& text) {
    if (text.empty()) return nullptr;
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// 64-bit FNV-1a of the identifier text: equal texts give equal ids.
std::uint64_t fnv1a64(const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

void convertAnnotation(const SceneAnnotation& a, QL_PointAnnotation& out) {
    out.caption = textCopy(a.caption());
    out.details = textCopy(a.details());
    for (int k = 0; k < 3; ++k) out.position[k] = a.position[k];
    quillon_api::writeColumnMatrix(a.rotation, a.translation, out.pose);
    out.uniqueID = fnv1a64(a.id);
}

bool sizeDecodable(std::int32_t w, std::int32_t h) { return w >= 1 && h >= 1 && w <= kMaxPhotoSide && h <= kMaxPhotoSide; }

// Packed RGB rows of w x h into out, from the overlapping part of the decoded image.
void copyOverlap(const CVD::BasicImage<CVD::Rgb<unsigned char>>& image, std::int32_t w, std::int32_t h,
                 unsigned char* out) {
    const int cw = std::min(w, image.size().x), ch = std::min(h, image.size().y);
    for (int y = 0; y < ch; ++y)
        std::memcpy(out + static_cast<std::size_t>(y) * w * 3, image[y], static_cast<std::size_t>(cw) * 3);
}

// Endings compared without regard to case: cameras write IMG_0001.JPG as often as scan.jpg.
bool endsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

constexpr int kPhotoMissing = 2, kPhotoUnreadable = 3, kPhotoSizeRefused = 4, kPhotoKindUnsupported = 5,
              kUnknownSource = 6;

// A photo annotation decodes to at most the size its record may list.
constexpr std::int64_t kMaxAnnotationPixels = std::int64_t(kMaxPhotoSide) * kMaxPhotoSide;

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A PNG of exactly the recorded size is decoded straight into the caller's rows; any other
// size through an image of its own, of which the overlap is copied.
int decodePngPhoto(const std::vector<std::uint8_t>& bytes, std::int32_t w, std::int32_t h, unsigned char* out) {
    const bool sameSize = bytes.size() >= 24 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0 &&
                          bigEndian32(bytes.data() + 16) == static_cast<std::uint32_t>(w) &&
                          bigEndian32(bytes.data() + 20) == static_cast<std::uint32_t>(h);
    if (sameSize) {
        CVD::BasicImage<CVD::Rgb<unsigned char>> rows(reinterpret_cast<CVD::Rgb<unsigned char>*>(out),
                                                      CVD::ImageRef(w, h));
        return decodePngImageInto(bytes.data(), bytes.size(), rows, kMaxAnnotationPixels) ? 0 : kPhotoUnreadable;
    }
    CVD::Image<CVD::Rgb<unsigned char>> image;
    if (!decodePngImage(bytes.data(), bytes.size(), image, kMaxAnnotationPixels)) return kPhotoUnreadable;
    copyOverlap(image, w, h, out);
    return 0;
}

// The loader is handed only a TIFF whose first directory it can read, of a size within the
// photo limit; it reads from the annotation's own bytes.
int decodeTiffPhoto(const std::vector<std::uint8_t>& bytes, std::int32_t w, std::int32_t h, unsigned char* out) {
    using namespace velm_interface;
    ImageFileLayout layout;
    if (!locateTiffFile(memoryByteSource(bytes.data(), bytes.size()), bytes.size(), layout)) return kPhotoUnreadable;
    if (!layout.supported) return kPhotoKindUnsupported;
    if (layout.width > kMaxPhotoSide || layout.height > kMaxPhotoSide) return kPhotoUnreadable;
    CVD::Image<CVD::Rgb<unsigned char>> image;
    if (!decodeImageFile(ImageFileKind::Tiff, bytes.data(), static_cast<std::size_t>(layout.bytes), image))
        return kPhotoUnreadable;
    copyOverlap(image, w, h, out);
    return 0;
}

// Decodes the photo of an annotation into out (packed RGB rows of its recorded size): 0 when
// written, or its failure code: 5 for bytes of another kind than the name's ending, 3 for a
// file of that kind that cannot be read. A name of a kind without a decoder writes nothing
// and is 0.
int decodeAnnotationPhoto(const PhotoData& photo, unsigned char* out) {
    using velm_interface::ImageFileKind;
    const std::vector<std::uint8_t>& bytes = photo.imageBytes;
    const ImageFileKind kind = velm_interface::imageFileKind(bytes.data(), bytes.size());
    if (endsWith(photo.name, "jpg") || endsWith(photo.name, "jpeg")) {
        if (kind != ImageFileKind::Jpeg) return kPhotoKindUnsupported;
        velm_interface::DecodedPhoto decoded;
        if (!velm_interface::decodeJpegPhoto(bytes.data(), bytes.size(), kMaxPhotoSide, decoded))
            return kPhotoUnreadable;
        copyOverlap(decoded.view(), photo.width, photo.height, out);
        return 0;
    }
    if (endsWith(photo.name, "png")) {
        if (kind != ImageFileKind::Png) return kPhotoKindUnsupported;
        return decodePngPhoto(bytes, photo.width, photo.height, out);
    }
    if (endsWith(photo.name, "tif") || endsWith(photo.name, "tiff")) {
        if (kind != ImageFileKind::Tiff) return kPhotoKindUnsupported;
        return decodeTiffPhoto(bytes, photo.width, photo.height, out);
    }
    return 0;
}

} // namespace

int QuillonAPI::getSceneControlTargets(QL_ControlTarget*& out, std::size_t& count) const {
    const auto* list = scene ? &scene->controlData.controlTargets : nullptr;
    return handOutList(scene, list ? list->size() : 0, SIZE_MAX, out, count, [&](std::size_t i, QL_ControlTarget& r) {
        const auto& t = (*list)[i];
        r.id = t.id;
        r.name = t.name;
        r.x = t.position[0];
        r.y = t.position[1];
        r.z = t.position[2];
    });
}

int QuillonAPI::getSceneControlTargetDistances(QL_ControlTargetDistance*& out, std::size_t& count) const {
    const auto* list = scene ? &scene->controlData.targetDistances : nullptr;
    return handOutList(scene, list ? list->size() : 0, SIZE_MAX, out, count,
                       [&](std::size_t i, QL_ControlTargetDistance& r) {
                           const auto& t = (*list)[i];
                           r.id = t.id;
                           r.targets[0] = t.targetA;
                           r.targets[1] = t.targetB;
                           r.distance = t.distance;
                       });
}

int QuillonAPI::getSceneReferencePoints(QL_ReferencePoint*& out, std::size_t& count) const {
    const auto* list = scene ? &scene->controlData.referencePoints : nullptr;
    return handOutList(scene, list ? list->size() : 0, SIZE_MAX, out, count, [&](std::size_t i, QL_ReferencePoint& r) {
        const auto& p = (*list)[i];
        r.name = p.name;
        r.x = p.position[0];
        r.y = p.position[1];
        r.z = p.position[2];
    });
}

int QuillonAPI::getSceneGnssDataList(QL_GnssData*& out, std::size_t& count) const {
    const auto* list = scene ? &scene->gnssRecords : nullptr;
    return handOutList(scene, list ? list->size() : 0, SIZE_MAX, out, count, [&](std::size_t i, QL_GnssData& r) {
        const auto& g = (*list)[i];
        r.primaryValue = g.primaryValue;
        std::copy(std::begin(g.firstTime.words), std::end(g.firstTime.words), r.firstTime.words);
        r.secondValue = g.secondValue;
        std::copy(std::begin(g.secondTime.words), std::end(g.secondTime.words), r.secondTime.words);
        r.gnssValueC = g.gnssValueC;
        r.gnssValueD = g.gnssValueD;
        r.gnssWordE = g.gnssWordE;
        r.gnssValueF = g.gnssValueF;
        r.gnssWordG = g.gnssWordG;
        r.gnssValueH = g.gnssValueH;
        r.gnssValueI = g.gnssValueI;
        r.gnssValueJ = g.gnssValueJ;
    });
}

int QuillonAPI::getSceneLengthMeasurements(QL_LengthMeasurement*& out, std::size_t& count) const {
    const auto* list = scene ? &scene->measurements : nullptr;
    return handOutList(scene, list ? list->size() : 0, kListLimit, out, count,
                       [&](std::size_t i, QL_LengthMeasurement& r) {
                           const auto& m = *(*list)[i];
                           for (int k = 0; k < 3; ++k) {
                               r.start[k] = m.points[0][k];
                               r.end[k] = m.points[1][k];
                           }
                       });
}

int QuillonAPI::getSceneHighResPhotos(QL_Image2D*& out, std::size_t& count) const {
    const auto* list = scene ? &scene->photos : nullptr;
    return handOutList(scene, list ? list->size() : 0, kListLimit, out, count, [&](std::size_t i, QL_Image2D& r) {
        const velm_interface::JPEGBlob& blob = (*list)[i]->photo;
        if (!blob.data() || blob.size() == 0) return;
        // The header gives the size a full decode would.
        int w = 0, h = 0, comp = 0;
        if (blob.size() <= 0x7FFFFFFFu && stbi_info_from_memory(blob.data(), static_cast<int>(blob.size()), &w, &h, &comp)) {
            r.width = w;
            r.height = h;
        }
        const Pose& pose = (*list)[i]->photoPose;
        quillon_api::writeColumnMatrix(pose.get_rotation().get_matrix(), pose.get_translation(), r.pose);
        r.hasPose = 1;
        r.hasImage = 1;
        r.handle = static_cast<std::uint32_t>(i) << 8;
    });
}

int QuillonAPI::getScenePointAnnotations(QL_PointAnnotation*& out, std::size_t& count) const {
    const auto* list = scene ? &scene->annotations : nullptr;
    const std::size_t n = list ? countAnnotationsOfType(*list, SceneAnnotationType::Point) : 0;
    std::size_t next = 0;
    return handOutList(scene, n, kListLimit, out, count, [&](std::size_t, QL_PointAnnotation& r) {
        while ((*list)[next]->type() != SceneAnnotationType::Point) ++next;
        convertAnnotation(*(*list)[next++], r);
    });
}

int QuillonAPI::getScenePhotoAnnotations(QL_PhotoAnnotation*& out, std::size_t& count) const {
    const auto* list = scene ? &scene->annotations : nullptr;
    const std::size_t n = list ? countAnnotationsOfType(*list, SceneAnnotationType::Photo) : 0;
    std::vector<std::shared_ptr<SceneAnnotationPhoto>> photos;
    if (list && n > 0 && n <= kListLimit) photos = collectPhotoAnnotations(*list);
    return handOutList(scene, n, kListLimit, out, count, [&](std::size_t i, QL_PhotoAnnotation& r) {
        if (i >= photos.size()) return;
        convertAnnotation(*photos[i], r);
        // Without an enabled photo field the record simply has no image.
        const AnnotationFieldPhoto* field = photos[i]->findPhotoField();
        if (!field) return;
        const PhotoData& p = field->photo;
        if (!sizeDecodable(p.width, p.height)) return;
        r.image.width = p.width;
        r.image.height = p.height;
        r.image.hasImage = 1;
        r.image.handle = (static_cast<std::uint32_t>(i) << 8) | 1u;
    });
}

std::size_t QuillonAPI::numSceneControlTargets() const { return scene ? scene->controlData.controlTargets.size() : 0; }
std::size_t QuillonAPI::numSceneControlTargetDistances() const {
    return scene ? scene->controlData.targetDistances.size() : 0;
}
std::size_t QuillonAPI::numSceneReferencePoints() const { return scene ? scene->controlData.referencePoints.size() : 0; }
std::size_t QuillonAPI::numSceneGnssDataList() const { return scene ? scene->gnssRecords.size() : 0; }
std::size_t QuillonAPI::numSceneHighResPhotos() const { return sceneReady(scene) ? scene->photos.size() : 0; }
std::size_t QuillonAPI::numSceneLengthMeasurements() const { return sceneReady(scene) ? scene->measurements.size() : 0; }
std::size_t QuillonAPI::numScenePointAnnotations() const {
    return sceneReady(scene) ? countAnnotationsOfType(scene->annotations, SceneAnnotationType::Point) : 0;
}
std::size_t QuillonAPI::numScenePhotoAnnotations() const {
    return sceneReady(scene) ? countAnnotationsOfType(scene->annotations, SceneAnnotationType::Photo) : 0;
}

int QuillonAPI::getImageData(unsigned handle, unsigned char* out) {
    if (!sceneReady(scene)) return 1;
    const unsigned index = handle >> 8, source = handle & 0xFFu;
    if (source == 0) {
        if (index >= scene->photos.size()) return kPhotoMissing;
        const velm_interface::SceneHiResImage& photo = *scene->photos[index];
        // A photo that cannot be decoded (empty, not a JPEG, malformed, or too large for its
        // pixels to be allocated) writes nothing and says so.
        velm_interface::DecodedPhoto decoded;
        if (!photo.photo.decodeRgb(decoded)) return kPhotoUnreadable;
        copyOverlap(decoded.view(), photo.photoSize[0], photo.photoSize[1], out);
        return 0;
    }
    if (source == 1) {
        const auto photos = collectPhotoAnnotations(scene->annotations);
        if (index >= photos.size()) return kPhotoMissing;
        const AnnotationFieldPhoto* field = photos[index]->findPhotoField();
        if (!field) return kPhotoUnreadable;
        const PhotoData& p = field->photo;
        if (!sizeDecodable(p.width, p.height)) return kPhotoSizeRefused;
        // A decoded image that cannot be allocated is a photo that cannot be decoded.
        try {
            return decodeAnnotationPhoto(p, out);
        } catch (const std::bad_alloc&) {
            return kPhotoUnreadable;
        }
    }
    return kUnknownSource;
}
