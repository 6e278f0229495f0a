// Writes the scenes of the PNM tests into the folder given as argument: binary PNM files cut
// short and text PNM files with a sample above the maximum or negative, each where a scene holds
// a PNM (a keyframe section, a keyframe image file, the preview), beside the same places with
// whole files; and a two-frame scene whose second frame holds a section cut short. Run at test
// time.
#include "scene_writer/ContentWriter.h"
#include "scene_writer/FixtureFile.h"
#include "scene_writer/SceneWriter.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

using namespace scene_writer;

namespace {

constexpr int kW = 64, kH = 48;

// A record the metadata reader would unpack at open when its size is at most this: the files
// under test are read by openFrame, so every record here is larger.
constexpr std::size_t kProbedRecord = 10000;

// An encoded frame image section holding an image file (colour codec 3, depth and grey codec 2).
std::string fileSection(std::uint32_t codec, const std::string& file) {
    return Bytes().u32(20).u32(0).u32(codec).u32(kW).u32(kH).raw(file).str();
}

// A text PNM of kW x kH: every pixel the given samples, except that the first sample of the
// file is `first` when it is given. Nothing follows the last sample: in the image-file layout
// the next file starts right there.
std::string textPnm(const char* magic, int maximum, const std::vector<std::string>& pixel, const std::string& first = "") {
    std::string s = std::string(magic) + "\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n" +
                    std::to_string(maximum) + "\n";
    for (int i = 0; i < kW * kH; ++i)
        for (std::size_t c = 0; c < pixel.size(); ++c)
            s += (i == 0 && c == 0 && !first.empty() ? first : pixel[c]) + (c + 1 < pixel.size() ? " " : "\n");
    s.pop_back();
    return s;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_pnm_fixtures <folder>\n";
        return 1;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    const auto cipher = velm_interface::CipherSettings::builtIn();
    bool ok = true;
    auto record = [&](const KeyframeSpec& k) {
        const std::string r = keyframeRecord(k);
        if (r.size() <= kProbedRecord) {
            std::cerr << "a record of " << r.size() << " bytes would be unpacked at open\n";
            ok = false;
        }
        return r;
    };
    auto scene = [&](const std::string& name, const std::vector<std::string>& keyframes,
                     const std::vector<SceneBlock>& blocks = {}) {
        SceneSpec s;
        s.keyframes = keyframes;
        s.blocks = blocks;
        saveFixture(dir, name, writeScene(s, SceneForm::BinaryData, cipher));
    };
    // The same keyframe in the sized layout with one section replaced, or in the image-file
    // layout with one file replaced.
    auto withSection = [&](const std::string& place, const std::string& section) {
        KeyframeSpec k = sampleKeyframe(0, true, kW, kH);
        (place == "colour" ? k.colour : place == "depth" ? k.depth : k.grey) = section;
        return record(k);
    };
    auto withFile = [&](const std::string& place, const std::string& file) {
        KeyframeSpec k = sampleKeyframe(0, false, kW, kH);
        (place == "colour" ? k.colour : place == "depth" ? k.depth : k.grey) = file;
        return record(k);
    };
    const std::string plainFrame = record(sampleKeyframe(0, false, kW, kH));

    // Binary files cut short: half the colour samples, or one byte short of colour, 16-bit
    // depth and grey. The grey file is the record's last image file, so that its missing bytes
    // are missing from the record too.
    const std::string colour = pnmFile(patternColour(kW, kH, 0));
    const std::string depth = pnmFile(patternDepth(kW, kH, 0));
    const std::string grey = pnmFile(patternGrey(kW, kH, 0));
    const std::size_t colourHeader = colour.size() - 3u * kW * kH;
    const auto shortBy = [](const std::string& file, std::size_t n) { return file.substr(0, file.size() - n); };
    scene("section_colour_whole.ql", {withSection("colour", fileSection(3, colour))});
    scene("section_colour_half.ql", {withSection("colour", fileSection(3, colour.substr(0, colourHeader + 3u * kW * kH / 2)))});
    scene("section_colour_short.ql", {withSection("colour", fileSection(3, shortBy(colour, 1)))});
    scene("section_depth_short.ql", {withSection("depth", fileSection(2, shortBy(depth, 1)))});
    scene("section_grey_short.ql", {withSection("grey", fileSection(2, shortBy(grey, 1)))});
    scene("file_grey_short.ql", {withFile("grey", shortBy(grey, 1))});
    scene("preview_colour_short.ql", {plainFrame}, {{402, previewBody(kW, kH, shortBy(colour, 1))}});

    // Two frames, the second with its colour section cut short, and the first alone.
    const std::string goodFrame = record(sampleKeyframe(0, true, kW, kH));
    scene("good_frame.ql", {goodFrame});
    scene("good_then_short_frame.ql", {goodFrame, withSection("colour", fileSection(3, shortBy(colour, 1)))});

    // Text files of (74, 106, 44) everywhere, at the maxima 255 and 65535, whose first sample
    // is above the maximum, negative, or written with a plus sign; grey and depth files likewise.
    const std::vector<std::string> at255{"74", "106", "44"}, at65535{"19018", "27242", "11308"};
    const std::pair<const char*, std::string> colourTexts[] = {
        {"max255", textPnm("P3", 255, at255)},
        {"max65535", textPnm("P3", 65535, at65535)},
        {"300_at_255", textPnm("P3", 255, at255, "300")},
        {"70000_at_65535", textPnm("P3", 65535, at65535, "70000")},
        {"negative", textPnm("P3", 255, at255, "-5")},
        {"plus_sign", textPnm("P3", 255, at255, "+74")},
    };
    for (const auto& [name, file] : colourTexts) {
        const std::string suffix = std::string("_") + name + ".ql";
        scene("text_file" + suffix, {withFile("colour", file)});
        scene("text_section" + suffix, {withSection("colour", fileSection(3, file))});
        scene("text_preview" + suffix, {plainFrame}, {{402, previewBody(kW, kH, file)}});
    }
    scene("text_grey_300_at_255.ql", {withFile("grey", textPnm("P2", 255, {"7"}, "300"))});
    scene("text_depth_70000_at_65535.ql", {withFile("depth", textPnm("P2", 65535, {"1200"}, "70000"))});
    return ok ? 0 : 1;
}
