// A shared library that writes through the LAS/LAZ writer, like the SDK's
// export does from inside Quillon_x64. The las_symbols_hidden test checks that
// none of the writer's symbols leave it: they carry the names of the lazperf
// library, and a program that also loads the real lazperf (PDAL does) would
// otherwise have its definitions interposed on ours, or ours on its.
#include <sstream>
#include <string>

#include "quillon_las/lazperf.hpp"

extern "C" __attribute__((visibility("default"))) int las_export_probe(int compress)
{
    lazperf::writer::named_file::config c({0.01, 0.01, 0.01}, {0, 0, 0}, compress ? 50000 : 0);
    c.pdrf = 2;
    std::stringstream out;
    lazperf::writer::basic_file w;
    w.open(out, c.to_header(), c.chunk_size);
    const std::string record(lazperf::point2::Size, '\0');
    w.writePoint(record.data());
    w.close();
    return int(out.str().size());
}
