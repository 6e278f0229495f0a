// The one export the tests' build of the plug-in adds to the shipped module's: the plug-in's
// seams, under a C name that a test resolves in the loaded module.
#include "seams.h"

#include <QtGlobal>

extern "C" Q_DECL_EXPORT ravel::plugin::Seams* qRavelSeams() { return &ravel::plugin::seams(); }
