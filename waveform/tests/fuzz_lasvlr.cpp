// Fuzz target: the LAS record list reader on arbitrary bytes, from a seekable buffer and
// from a sequential device. It must never read or allocate beyond the data, and whatever it
// read must stream back out.
#include "LasVlr.h"

#include <QIODevice>
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>

namespace {

// A device that hides its size and can only be read forward, as a socket or pipe would.
class SequentialDevice : public QIODevice {
public:
    explicit SequentialDevice(const QByteArray& data) : m_data(data) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return QIODevice::bytesAvailable(); } // unknown ahead

protected:
    qint64 readData(char* out, qint64 max) override
    {
        const qint64 n = std::min<qint64>(max, m_data.size() - m_pos);
        if (n <= 0) return m_pos >= m_data.size() ? -1 : 0;
        std::memcpy(out, m_data.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_pos = 0;
};

} // namespace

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
