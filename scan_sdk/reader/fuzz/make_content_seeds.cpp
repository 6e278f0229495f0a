// Writes seed scenes with every content block kind, and exchange files, into
// <folder>/scene_reader for sdk_fuzz_scene_reader.
#include "scene_writer/ContentWriter.h"
#include "scene_writer/SeedFolder.h"

using namespace scene_writer;

// Makes six saves: one scene for each of the three annotation generations, one scene with the
// other block kinds, and two exchange files. The folder argument is checked first, so a run
// without it returns 1 and writes nothing.
int main(int argc, char** argv) {
    if (argc < 2)
        return 1;
    SeedFolder save(argv[1], "scene_reader", "content");
    auto scene = [](std::vector<SceneBlock> blocks) {
        SceneSpec s;
        // No keyframe is added to these scenes, so the frame count is set to 0 and the content
        // lies in the blocks alone.
        s.frameCount = 0;
        s.blocks = std::move(blocks);
        return writeScene(s, SceneForm::BinaryData, velm_interface::CipherSettings::builtIn());
    };

    // Annotations of each generation with their typed blocks and fields.
    for (int g = 1; g <= 3; ++g) {
        AnnotationCommonSpec c;
        c.generation = g;
        c.webLink = "w";
        c.fieldList = std::vector<AnnotationCommonSpec::ListItem>{{"k", 6, Bytes().f64(1).f64(2).f64(3).str()}};
        c.aux = std::array<std::uint8_t, 16>{};
        c.wideTypeName = u"Plane";
        c.trailing = "t";
        // Encoded once, after the last field of c is set; a field changed below this line would
        // not reach the blocks. The same bytes serve as a block of their own and as the part
        // nested in each typed annotation.
        const std::string inner = annotationCommonBody(c);
        const std::uint32_t common = annotationBlockType(g, 0);
        PrimitiveSpec plane;
        plane.coverage.states = {0, 1, 1};
        // One row of four child slots for each of the three states: row 0 points to rows 1 and 2,
        // and 0xFFFFFFFF fills the slots without a child. A state added above needs a row here
        // too.
        plane.coverage.children = {{1, 2, 0xFFFFFFFFu, 0xFFFFFFFFu},
                                   {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
                                   {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
        // Copied after the coverage is filled in, so both shapes carry the same tree and differ
        // only in the cylinder flag.
        PrimitiveSpec cyl = plane;
        cyl.cylinder = true;
        // Generation 1 gets field blocks 300 to 305; generations 2 and 3 share 350 to 355.
        const std::uint32_t fieldBase = g == 1 ? 300 : 350;
        save(scene({
            {common, inner},
            {annotationBlockType(g, 1), typedAnnotationBody(2, common, inner, primitiveGeometryBytes(plane))},
            {annotationBlockType(g, 1), typedAnnotationBody(3, common, inner, primitiveGeometryBytes(cyl))},
            {annotationBlockType(g, 2), typedAnnotationBody(5, common, inner, g == 1 ? photoBlockTail({}) : "")},
            {annotationBlockType(g, 3), typedAnnotationBody(6, common, inner, unfinishedTail(1, 2, {}, 3, 4))},
            {annotationBlockType(g, 4), typedAnnotationBody(7, velm_interface::scrambleRecordType(common), inner, "")},
            {fieldBase + 0, fieldBlockBody({0, 0, "t", 1, 0, text("x") + wideText(u"n") + wideText(u"v")})},
            {fieldBase + 1, fieldBlockBody({1, 0, "u", 1, 0, text("x")})},
            {fieldBase + 2, fieldBlockBody({2, 0, "n", 1, 0, Bytes().f64(1).str()})},
            {fieldBase + 3, fieldBlockBody({3, 0, "p", 1, 1, Bytes().i32(1).i32(1).raw(text("a")).raw(text("b")).raw(sizedBytes("c")).i32(0).str()})},
            {fieldBase + 4, fieldBlockBody({4, 0, "f", 1, 0, text("a") + text("b") + sizedBytes("c")})},
            {fieldBase + 5, fieldBlockBody({5, 0, "l", 1, 0, Bytes().f64(1).f64(2).f64(3).i32(1).str()})},
        }));
    }
    // Measurement, control, photos, preview and the scene blocks.
    HiResPhotoSpec photo;
    photo.photo = tinyJpeg(8, 8);
    photo.thumbnail = tinyJpeg(2, 2);
    photo.extra = "xx";
    MeasurementSpec m;
    m.label = "l";
    // Types 500 and 501 get the same photo body, so both are read from identical bytes.
    save(scene({
        {202, measurementBody(m)},
        {407, controlTargetBody("i", "n", {1, 2, 3}, 1)},
        {408, targetDistanceBody("i", "a", "b", 1)},
        {409, referencePointBody("r", {1, 2, 3}, "tail")},
        {500, hiResPhotoBody(photo)},
        {501, hiResPhotoBody(photo)},
        {402, previewBody(4, 4, pnmFile(patternColour(4, 4, 1)))},
        {403, poseListBody({{{1, 2, 3, 4}}})},
        {404, sceneGraphBody(1, "<r><a x='1'>t</a><!-- c --></r>")},
        {405, gnssBody({})},
        {406, poseSetBody({}, 1, 2, 3)},
    }));
    // Exchange files: scene values, a raw record and two small keyframes.
    ExchangeKeyframeSpec k;
    // Size and section are set to the same 10 by 10.
    k.colourSize = k.colourSection = {10, 10};
    k.depthSize = k.depthSection = {10, 10};
    const std::string pose = poseBytes({1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 2, 3});
    // Entry 0 holds 2, matching the two keyframe entries 1000 and 1001; the second file below
    // holds 1 and has one keyframe. Keep the two in step when adding keyframes.
    save(exchangeFile({{0, Bytes().u32(2).str()},
                       {4, pose},
                       {6, Bytes().u32(1).str()},
                       {11, Bytes().f32(0).f32(0).f32(-1).str()},
                       {12, Bytes().u32(1).str()},
                       {14, pose},
                       {15, pose},
                       {7, "raw"},
                       {1000, exchangeKeyframeBody(k)},
                       {1001, exchangeKeyframeBody(k)}}));
    // Set only after the first file is encoded, so the seeds differ in this keyframe field.
    k.headerCount = 1;
    save(exchangeFile({{0, Bytes().u32(1).str()}, {1000, exchangeKeyframeBody(k)}}));
    return 0;
}
