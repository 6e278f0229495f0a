#pragma once
// A user meta-data type of the fuzz programs, registered with stream operators as a plug-in
// registers its own, so the loader's path for such types is reached too.
#include <QDataStream>
#include <QMetaType>

struct FuzzTag {
    qint32 value = 0;
    bool operator==(const FuzzTag& o) const { return value == o.value; }
};
Q_DECLARE_METATYPE(FuzzTag)

inline QDataStream& operator<<(QDataStream& s, const FuzzTag& t) { return s << t.value; }
inline QDataStream& operator>>(QDataStream& s, FuzzTag& t) { return s >> t.value; }

inline void registerFuzzTag() { qRegisterMetaType<FuzzTag>("FuzzTag"); }
