#pragma once
// The host's native entity file (".bin") as the console host reads and writes it: point
// clouds with their global shift and scale, scalar fields, full-waveform data and meta-data.
//
// Layout (QDataStream, version Qt 6.4, big-endian, every float and double written as 8 bytes):
//   header       "ORDALBIN" (8 bytes), quint32 version 1, quint32 cloud count
//   per cloud    QString name; double shift x, y, z; double scale; quint32 n; n x (x, y, z)
//   fields       quint32 count; each: QString name, n values
//   descriptors  quint32 count; each: quint8 id, quint32 samples, quint32 period (ps),
//                double gain, double offset, quint8 bits per sample
//   records      quint32 count (0 or n); each: quint8 descriptor id, quint64 byte offset,
//                quint32 byte count, double echo time (ps), quint8 return index, 3 x double beam
//   store        quint64 size, then the raw sample bytes
//   meta-data    the cloud's QVariantMap, holding only plain values (bool, integers, double,
//                float, QString, QByteArray, QStringList), lists, maps and hashes of them at most
//                64 containers deep, and user types registered with stream operators

#include <QString>

#include <memory>
#include <vector>

class oxPointCloud;

class oxBinFile {
public:
    // Writes the clouds through a QSaveFile: the file is replaced only when everything was
    // written. Meta-data the file does not store (see above) and a zero or non-finite global
    // scale or a non-finite shift make the save fail before anything is written.
    // False with the error text in *error (naming the file).
    static bool save(const QString& path, const std::vector<const oxPointCloud*>& clouds, QString* error = nullptr);

    // Reads every cloud of the file (appended to `clouds`). Every length is checked against the
    // bytes left in the file before anything is allocated; a bad header, a truncated file, a
    // count that cannot be right, an unusable global shift or scale, or meta-data the file does
    // not store (another type, an unregistered user type, deeper nesting) fail the load
    // (nothing is appended then). False with the error text in *error (naming the file).
    static bool load(const QString& path, std::vector<std::unique_ptr<oxPointCloud>>& clouds,
                     QString* error = nullptr);
};
