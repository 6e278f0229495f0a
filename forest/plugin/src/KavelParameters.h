#pragma once
// The parameters of a forest-inventory run as the dialog shows them: one descriptor per key
// with its label, tooltip, unit text, default, bounds and group. The dialog builds and checks
// its fields from these descriptors and reads them back into a libkavel::Params record whose
// fields carry the same names.

#include <kavel/params.hpp>

#include <QHash>
#include <QString>
#include <QVariant>

#include <functional>
#include <unordered_map>
#include <vector>

struct ParameterDescriptor {
    QString key;          // also the libkavel::Params field and the stem of the widget names
    QString label;
    QString tooltip;
    QString unit;         // unit or range text beside the field; may be empty
    QVariant defaultValue; // invalid where the row has none
    QVariant minimum;     // int or double: the type picks the dialog's validator
    QVariant maximum;
    bool enabled = true;
    QString group;        // "basic", "advanced", "expert" or "misc"
};

struct ParameterKeyHash {
    std::size_t operator()(const QString& key) const noexcept { return qHash(key); }
};

using ParameterIndex = std::unordered_map<QString, ParameterDescriptor, ParameterKeyHash>;

// The rows of one table ("basic", "advanced", "expert" or "misc") in their order; empty for
// any other name. The manual's parameter chapter is generated from these rows.
const std::vector<ParameterDescriptor>& parameterTable(const QString& group);
// Every descriptor by key (42 entries), built once on first use.
const ParameterIndex& parameterIndex();
// The descriptor of a key, or null.
const ParameterDescriptor* findParameter(const QString& key);
// Replaces the descriptor's default by the record's field of the same name (doubles as
// double, integers as unsigned int, the two flags as bool); other keys are left unchanged.
void paramsValueByKey(ParameterDescriptor& descriptor, const libkavel::Params& params);
// A copy of the index with the defaults of a default-constructed libkavel::Params.
ParameterIndex parameterDefaults();
