/*
 * Supplies the name filter and the dot-less default extension for bin files.
 */
#include "BinFilter.h"

QString BinFilter::GetFileFilter()
{
    return QStringLiteral("Ordalis entities (*.bin)");
}

QString BinFilter::GetDefaultExtension()
{
    return QStringLiteral("bin");
}
