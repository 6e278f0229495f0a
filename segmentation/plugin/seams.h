// Replaceable pieces of the segmentation plug-in: the probe's time-outs and folder, and the
// three runtime calls that decide where a session runs. The defaults are the production
// behaviour; tests swap them to reach GPU-only branches on a machine without a GPU. The
// shipped module keeps them to itself: only the tests' build of the module exports them.
#pragma once

#include "engine/inference_session.h"

#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace ravel::plugin {

struct GpuSeam {
    // Provider ids the loaded runtime offers.
    std::function<std::vector<std::string>()> availableProviders;
    // Creates `session` for the model with the providers in order; false with a text on failure.
    std::function<bool(InferenceSession& session, const std::string& modelPath,
                       const std::vector<std::string>& providers, std::string* error)>
        createSession;
    // The provider a created session runs on.
    std::function<std::string(const InferenceSession& session)> sessionProvider;
};

struct Seams {
    int probeStartTimeoutMs = 10000;
    int probeFinishTimeoutMs = 60000;
    int probeKillWaitMs = 5000;
    // Folder the probe executable is looked for in; empty: the application's folder.
    QString probeFolder;
    GpuSeam gpu;
    // The production calls, for fakes that wrap them (filled in, never empty).
    GpuSeam real;
    // Called on the worker thread with each phase the task enters (1 to 3); for tests that
    // must act at a known point of a run.
    std::function<void(int phase)> taskPhaseHook;
};

// The plug-in's one set of seams.
Seams& seams();
// Puts every seam back to its default.
void resetSeams();

std::vector<std::string> seamAvailableProviders();
bool seamCreateSession(InferenceSession& session, const std::string& modelPath,
                       const std::vector<std::string>& providers, std::string* error);
std::string seamSessionProvider(const InferenceSession& session);

}  // namespace ravel::plugin
