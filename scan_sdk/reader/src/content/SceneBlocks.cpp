/*
 * Reads pose lists, scene graph XML, GNSS records and frame poses from their blocks. The four
 * block readers each fix a BlockEnd before their first read. Pose lists, XML and frame poses
 * finish through applyEndRule, whereas a GNSS record may stop at several points and keeps surplus
 * bytes. readSevenDoublePose is the shared pose decoder, and the XML text is measured for nesting
 * before it goes to the parser.
 */
#include "velm/SceneBlocks.h"

#include "ContentEncoding.h"
#include "velm/ReadException.h"

#include "qbase/Assert.h"

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

namespace velm_interface {

using content::BlockEnd;

namespace {

// Blocks 403, 404 and 406 end at their size: a shorter payload is skipped to its end, a
// longer read is refused.
void applyEndRule(std::istream& in, const BlockEnd& end) {
    // The check comes first, because seeking to the end would hide that the fields had run past
    // it.
    HV_CHECK_INPUT(!end.beyond(in), "scene block shorter than its fields");
    end.seekToEnd(in);
}

// Deepest element nesting of an XML text, scanned the way the parser will see it: comments,
// CDATA sections, declarations and processing instructions open no level, quoted attribute
// values may hold '>'. Stops early once `limit` is passed.
int xmlNestingDepth(const std::string& s, int limit) {
    // For <a><b/></a> the result is 1, since b closes itself; <a><b></b></a> gives 2. When the
    // limit is passed, the result is limit + 1.
    int depth = 0, deepest = 0;
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto skipPast = [&](const char* marker) {
        const std::size_t at = s.find(marker, i);
        // A construct that is never closed moves to the end of the text, which ends the scan.
        i = at == std::string::npos ? n : at + std::char_traits<char>::length(marker);
    };
    while (i < n) {
        if (s[i] != '<') {
            ++i;
            continue;
        }
        // The longer openings are tested before the plain "<!", which would otherwise match
        // comments and CDATA and stop at the first '>' inside them.
        if (s.compare(i, 4, "<!--") == 0) {
            skipPast("-->");
        } else if (s.compare(i, 9, "<![CDATA[") == 0) {
            skipPast("]]>");
        } else if (s.compare(i, 2, "<?") == 0) {
            skipPast("?>");
        } else if (s.compare(i, 2, "<!") == 0) {
            skipPast(">");
        } else if (s.compare(i, 2, "</") == 0) {
            --depth;
            skipPast(">");
        } else {
            char quote = 0;
            bool selfClosing = false;
            for (++i; i < n; ++i) {
                const char c = s[i];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    // The slash counts only directly before the closing '>'. The index i - 1 is
                    // valid because i has already moved past the '<'.
                    selfClosing = s[i - 1] == '/';
                    ++i;
                    break;
                }
            }
            if (!selfClosing) {
                ++depth;
                deepest = std::max(deepest, depth);
                if (deepest > limit)
                    return deepest;
            }
        }
    }
    return deepest;
}

} // namespace

// Takes 56 bytes. The pose changes only when all seven numbers were read, so a short read leaves
// the old one in place.
void readSevenDoublePose(std::istream& in, Pose& pose) {
    TooN::Vector<7, double> log;
    for (int i = 0; i < 7; ++i)
        log[i] = readF64(in);
    if (in.good())
        pose = Pose::exp(log);
}

void readPoseListBlock(std::istream& in, PoseListRecord& r, std::uint32_t size) {
    const BlockEnd end(in, size);
    r.clear();
    const std::uint32_t n = readU32(in);
    if (!in.good())
        return;
    // Sixteen bytes an item: a count the stream cannot hold is a short read.
    if (static_cast<std::uint64_t>(n) * 16 > bytesLeft(in)) {
        in.setstate(std::ios_base::failbit | std::ios_base::eofbit);
        return;
    }
    // Each item has five slots but four words in the stream; slot 3 keeps the zero given here.
    r.items.assign(n, {0, 0, 0, 0, 0});
    for (auto& item : r.items) {
        item[0] = readU32(in);
        item[1] = readU32(in);
        item[2] = readU32(in);
        item[4] = readU32(in);
    }
    readSevenDoublePose(in, r.pose);
    for (float& v : r.vectorA)
        v = readF32(in);
    for (float& v : r.vectorB)
        v = readF32(in);
    // A zero byte after the vectors discards the items, although they had to be read to reach it.
    // The good() test keeps a failed read from counting as that zero.
    if (readValue<std::uint8_t>(in) == 0 && in.good())
        r.items.clear();
    applyEndRule(in, end);
}

void readSceneGraphXmlBlock(std::istream& in, SceneGraph& graph, std::uint32_t size) {
    const BlockEnd end(in, size);
    graph.tree.clear();
    graph.tree.data().clear();
    graph.loaded = readValue<std::uint8_t>(in) != 0;
    const std::uint32_t length = readU32(in);
    std::string text;
    readBoundedBytes(in, text, in.good() ? length : 0);
    if (!in.good())
        return;
    // With the flag at zero the text has still been read, to move the stream along, but the tree
    // stays empty.
    if (graph.loaded && length > 0) {
        // The parser recurses once per element level; a deep text would exhaust the stack.
        if (xmlNestingDepth(text, kMaxSceneGraphDepth) > kMaxSceneGraphDepth)
            throwRead(7);
        std::istringstream xml(text);
        try {
            boost::property_tree::read_xml(xml, graph.tree);
        } catch (const boost::property_tree::ptree_error&) {
            // Drops whatever the parser had built before it failed, so no partial tree outlives
            // the exception.
            graph.tree.clear();
            throwRead(7);
        }
    }
    applyEndRule(in, end);
}

// Fields beyond the point where the block ends keep the values `r` had on entry.
void readGnssRecord(GnssRecord& r, std::istream& in, std::uint32_t size) {
    const BlockEnd end(in, size);
    auto readTime = [&in](GnssTime& t) {
        for (auto& w : t.words)
            w = readU32(in);
    };
    r.primaryValue = readF64(in);
    readTime(r.firstTime);
    r.secondValue = readF64(in);
    readTime(r.secondTime);
    r.gnssValueC = readF64(in);
    r.gnssValueD = readF64(in);
    r.gnssWordE = readU32(in);
    r.gnssValueF = readF64(in);
    r.gnssWordG = readU32(in);
    r.gnssValueH = readF64(in);
    r.gnssValueI = readF64(in);
    r.gnssValueJ = readF64(in);
    // The later fields are optional: the record stops wherever the block ends.
    if (!end.bytesRemain(in))
        return;
    r.gnssValueK = readF64(in);
    if (!end.bytesRemain(in))
        return;
    r.gnssValueL = readF64(in);
    if (!end.bytesRemain(in))
        return;
    // The word and the four texts form one optional group: no end test is made between them.
    r.gnssWordM = readU32(in);
    content::readText(in, r.gnssTextA);
    content::readText(in, r.gnssTextB);
    content::readText(in, r.gnssTextC);
    content::readText(in, r.gnssTextD);
    if (!end.bytesRemain(in))
        return;
    r.gnssValueN = readF64(in);
    if (end.bytesRemain(in))
        end.readRemaining(in, r.gnssExtra);
    else
        HV_CHECK_INPUT(!end.beyond(in), "GNSS block shorter than its fields");
}

void readPoseBlock(std::istream& in, FramePoseSet& set, std::uint32_t size) {
    const BlockEnd end(in, size);
    readSevenDoublePose(in, set.poses[1]);
    set.words64[1] = readU64(in);
    const std::uint32_t first = readU32(in);
    const std::uint32_t second = readU32(in);
    // The pair is stored only when both words arrived. Reading 7 and then 9 gives words32[1] = 7
    // and words32[0] = 9.
    if (in.good()) {
        // Stored in the swapped order of the keyframe header's pair.
        set.words32[1] = first;
        set.words32[0] = second;
    }
    applyEndRule(in, end);
}

} // namespace velm_interface
