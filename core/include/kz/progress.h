#pragma once

// Thread-safe progress reporting with observers.
//
// Progress holds a fraction done and a step text and tells its observers of
// every change; PartialProgress stands for one weighted part of a larger task
// and forwards its changes, scaled by its weight, to a parent. Observers run
// on the reporting thread after the internal lock is released, so they may
// report progress or add observers themselves.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kz/core_export.h"

class KZ_CORE_API IProgress {
public:
    virtual double setProgress(double value) = 0;
    virtual double addProgress(double delta) = 0;
    virtual void setStep(const std::string& text) = 0;
    // Declared after the operations so that their order in the table of
    // virtual functions stays as it was; parents are held and may be deleted
    // through this interface.
    virtual ~IProgress();
};

class KZ_CORE_API Progress : public IProgress {
public:
    using ProgressObserver = std::function<void(double)>;
    using StepObserver = std::function<void(std::string)>;

    Progress();
    // Either observer may be empty; empty observers are ignored.
    Progress(ProgressObserver progressObserver, StepObserver stepObserver);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress() override;

    void addObserver(ProgressObserver observer);
    void addObserver(StepObserver observer);

    // Sets the progress; returns value - previous value, 0 when unchanged
    // (equal or NaN). Observers are told the new value.
    double setProgress(double value) override;
    // Adds delta; returns the new total. A zero or NaN delta changes nothing
    // and returns the current total.
    double addProgress(double delta) override;
    // Sets the step text; observers are told only when it changed.
    void setStep(const std::string& text) override;

private:
    double progress = 0.0;
    std::string step;
    std::mutex mutex;
    std::vector<ProgressObserver> progressObservers;
    std::vector<StepObserver> stepObservers;
};

class KZ_CORE_API PartialProgress : public Progress {
public:
    // parent may be empty; weight scales the changes forwarded to it.
    PartialProgress(std::shared_ptr<IProgress> parent, double weight);
    ~PartialProgress() override;

    double setProgress(double value) override;
    double addProgress(double delta) override;
    // Forwarded to the parent only; the part's own step is not kept.
    void setStep(const std::string& text) override;

private:
    std::shared_ptr<IProgress> parent;
    double weight;
};
