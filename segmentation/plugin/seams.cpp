/*
 * Sends the three runtime calls through one shared set of functions: a filled entry in gpu takes
 * over the call, an empty one leaves it to production.
 */
#include "seams.h"

namespace ravel::plugin {

namespace {

Seams defaults() {
    // gpu stays empty here; only real is filled, so a fake can call it without ending up in
    // itself.
    Seams s;
    s.real.availableProviders = [] { return availableProviders(); };
    s.real.createSession = [](InferenceSession& session, const std::string& modelPath,
                              const std::vector<std::string>& providers, std::string* error) {
        return session.create(modelPath, providers, error);
    };
    s.real.sessionProvider = [](const InferenceSession& session) { return session.provider; };
    return s;
}

}  // namespace

Seams& seams() {
    static Seams s = defaults();
    return s;
}

// Assigns into the existing object, so pointers obtained from seams() remain valid after a reset.
void resetSeams() { seams() = defaults(); }

std::vector<std::string> seamAvailableProviders() {
    const auto& f = seams().gpu.availableProviders;
    return f ? f() : availableProviders();
}

bool seamCreateSession(InferenceSession& session, const std::string& modelPath,
                       const std::vector<std::string>& providers, std::string* error) {
    const auto& f = seams().gpu.createSession;
    return f ? f(session, modelPath, providers, error) : session.create(modelPath, providers, error);
}

std::string seamSessionProvider(const InferenceSession& session) {
    const auto& f = seams().gpu.sessionProvider;
    return f ? f(session) : session.provider;
}

}  // namespace ravel::plugin
