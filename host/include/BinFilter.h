#pragma once
// The host's native entity file format (".bin").

#include <QString>

class oxHObject;

class BinFilter {
public:
    // File filter text of the format, as shown in file dialogs and used to pick the format
    // on the command line.
    static QString GetFileFilter();
    static QString GetDefaultExtension();
};
