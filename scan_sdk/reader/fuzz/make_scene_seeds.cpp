// Writes the seed scenes of sdk_fuzz_scene_reader into <folder>/scene_reader.
#include "scene_writer/SceneWriter.h"
#include "scene_writer/SeedFolder.h"

using namespace scene_writer;

// Each of the two rounds, sized and unsized, saves one scene in three forms and then a bare
// keyframe record, eight saves in all.
int main(int argc, char** argv) {
    if (argc < 2) return 1;
    SeedFolder save(argv[1], "scene_reader");
    const auto cipher = velm_interface::CipherSettings::builtIn();
    for (bool sized : {true, false}) {
        SceneSpec s;
        for (int i = 0; i < 2; ++i) {
            KeyframeSpec k = sampleKeyframe(i, sized, 50, 5);
            // Only the second keyframe gets alternate images, at the same 50 by 5 as its sample.
            if (i == 1) {
                k.alternateSetValue = 1;
                k.alternateColour = pnmFile(patternColour(50, 5, i));
                k.alternateDepth = pnmFile(patternDepth(50, 5, i));
                k.alternateGrey = pnmFile(patternGrey(50, 5, i));
                k.tail = HeaderTail::Full;
            }
            s.keyframes.push_back(keyframeRecord(k));
        }
        s.blocks.push_back({9, "writer"});
        s.blocks.push_back({37, "text"});
        // The body is 4 + 8 + 48 = 60 bytes.
        s.blocks.push_back({413, Bytes().u32(1).u64(5).raw(std::string(48, 'x')).str()});
        s.blocks.push_back({499, Bytes().u32(2).raw("ab").str()});
        s.blocks.push_back({18, Bytes().f32(1).f32(2).str()});
        for (SceneForm form : {SceneForm::BinaryData, SceneForm::LightDataEncipheredTail,
                               SceneForm::LightDataPartlyEnciphered})
            save(writeScene(s, form, cipher));
        // A record with no scene around it, which the fuzz target's keyframe loop meets directly
        // at offset 0.
        save(keyframeRecord(sampleKeyframe(0, sized, 50, 5)));
    }
    return 0;
}
