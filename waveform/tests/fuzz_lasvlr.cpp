// Fuzz target: the LAS record list reader on arbitrary bytes, from a seekable buffer and
// from a sequential device. It must never read or allocate beyond the data, and whatever it
// read must stream back out.
#include "LasVlr.h"
#include "SequentialDevice.h"

#include <QIODevice>
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    {
        QDataStream in(bytes);
        LasVlr v;
        readLasVlrList(in, v);
        QByteArray out;
        QDataStream os(&out, QIODevice::WriteOnly);
        writeLasVlrList(os, v);
    }
    {
        SequentialDevice device(bytes);
        QDataStream in(&device);
        LasVlr v;
        readLasVlrList(in, v);
    }
    return 0;
}
