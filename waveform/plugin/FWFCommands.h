#pragma once
// Command-line commands of the full-waveform plug-in. Each takes the path of an INI file of
// parameters (groups and keys are case-sensitive):
//
//   [Projection]          FWF_ORTHO only: HorizStep, VertStep, InterpRadius (> 0, required),
//                         InterpMethod (LINEAR | INV_SQUARE | INV_EXP, any case; LINEAR)
//   [WaveformExtraction]  Detector (NAIVE | NLS_GAUSS, any case; NAIVE), MinAmplitude (0),
//                         MaxReturnCount (1); FWF_ORTHO only: BitPerSample (8 | 16 | 32; 16),
//                         NumberOfSamples (>= 1; 64); an integer key whose value is no number
//                         or lies beyond the int range is refused
//   [Export]              Format (BIN | LAS | LAZ, as written; BIN)
//
// FWF_ORTHO replaces every loaded cloud with waveform data by its ortho-waveform cloud,
// FWF_PEAKS by the cloud of its re-detected peaks; in auto-save mode each result is saved.

#include "oxCommandLineInterface.h"

class CommandComputeOrthoFWF : public oxCommandLineInterface::Command {
public:
    CommandComputeOrthoFWF();
    bool execute(oxCommandLineInterface& cmd) override;
};

class CommandExtractFWFPeaks : public oxCommandLineInterface::Command {
public:
    CommandExtractFWFPeaks();
    bool execute(oxCommandLineInterface& cmd) override;
};

// Registers FWF_PEAKS, then FWF_ORTHO; nothing without a command line.
void registerFWFCommands(oxCommandLineInterface* cmd);

// Saves a command's result in the given format ("BIN", "LAS" or "LAZ"; another value keeps
// the current one) and restores the command line's save format afterwards.
void saveCommandResult(oxCommandLineInterface::CloudDesc& record, const QString& format,
                       oxCommandLineInterface& cmd);
