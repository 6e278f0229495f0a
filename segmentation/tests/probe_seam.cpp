// Linked into a test build of the probe (the probe's own main): sets the engine's external data
// seam to make one change to the model's files at one read, so that a test can put the probe
// between two reads deterministically. The change is given by RAVEL_PROBE_SEAM, its fields
// separated by tabs: the number of the read (from 1), then one of
//   reuse <removed> <made> <content>  removes <removed> and writes the bytes of the file <content>
//                                     as <made>, which takes the inode number <removed> had where
//                                     the file system gives it (replaceReusingInode);
//   swap <folder> <replacement>       renames <folder> to <folder>.away and <replacement> to <folder>.
// Unset, the probe runs as it is.
#include "engine/inference_session.h"
#include "inode_reuse.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_change;
int g_reads = 0;

void changeAtRead(const std::string&) {
    if (g_change.size() < 2 || ++g_reads != std::atoi(g_change[0].c_str())) return;
    const std::string& action = g_change[1];
    if (action == "reuse" && g_change.size() == 5) {
        std::ifstream content(g_change[4], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(content)), std::istreambuf_iterator<char>());
        ravel::test::replaceReusingInode(g_change[2], g_change[3], bytes);
    } else if (action == "swap" && g_change.size() == 4) {
        const std::string away = g_change[2] + ".away";
        if (std::rename(g_change[2].c_str(), away.c_str()) != 0 ||
            std::rename(g_change[3].c_str(), g_change[2].c_str()) != 0)
            std::perror("probe seam: swap");
    } else {
        std::fputs("probe seam: unknown change\n", stderr);
    }
}

const bool g_installed = [] {
    const char* text = std::getenv("RAVEL_PROBE_SEAM");
    if (!text) return false;
    std::istringstream fields(text);
    for (std::string field; std::getline(fields, field, '\t');) g_change.push_back(field);
    ravel::afterExternalDataChecked = changeAtRead;
    return true;
}();

}  // namespace
