/*
 * Reads control targets, target distances and reference points from their block bodies into
 * records. Each reader notes the block end before its first field, reads its fixed fields in
 * stored order, and leaves the rest to finish, which keeps unread bytes or checks for an overrun.
 */
#include "velm/ControlBlocks.h"

#include "ContentEncoding.h"

#include "qgeom/SceneAnnotation.h"

#include "qbase/Assert.h"

namespace velm_interface {

using content::BlockEnd;

SceneItemRecord::SceneItemRecord() : id(newRandomIdText()) {}

namespace {
// At the exact end, or on a failed stream, trailing is left untouched and the check passes, so a
// short read shows in the stream state and not here.
void finish(std::istream& in, const BlockEnd& end, std::vector<std::uint8_t>& trailing) {
    if (end.bytesRemain(in))
        end.readRemaining(in, trailing);
    else
        HV_CHECK_INPUT(!end.beyond(in), "control block shorter than its fixed fields");
}
} // namespace

void readControlTargetBlock(ControlTargetRecord& r, std::istream& in, std::uint32_t size) {
    const BlockEnd end(in, size);
    content::readText(in, r.id);
    content::readText(in, r.name);
    for (double& v : r.position)
        v = readF64(in);
    r.blockFlag = readValue<std::uint8_t>(in) != 0;
    finish(in, end, r.trailingBytes);
}

void readTargetDistanceBlock(TargetDistanceRecord& r, std::istream& in, std::uint32_t size) {
    const BlockEnd end(in, size);
    content::readText(in, r.id);
    content::readText(in, r.targetA);
    content::readText(in, r.targetB);
    r.distance = readF64(in);
    finish(in, end, r.trailingBytes);
}

void readReferencePointBlock(ReferencePointRecord& r, std::istream& in, std::uint32_t size) {
    const BlockEnd end(in, size);
    content::readText(in, r.name);
    r.position = content::readPoint(in);
    finish(in, end, r.trailingBytes);
}

} // namespace velm_interface
