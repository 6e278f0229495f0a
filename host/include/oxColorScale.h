#pragma once
// Colour scales (steps at relative positions, optional absolute range and custom labels) and
// the process-wide manager that registers them by their UUID.

#include <QColor>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

#include <set>

// One step of a colour scale: a relative position in [0, 1] and its colour.
class oxColorScaleElement {
public:
    oxColorScaleElement() = default;
    oxColorScaleElement(double relativePos, const QColor& color) : m_pos(relativePos), m_color(color) {}

    double getRelativePos() const { return m_pos; }
    void setRelativePos(double pos) { m_pos = pos; }
    const QColor& getColor() const { return m_color; }
    void setColor(const QColor& color) { m_color = color; }

    static bool IsSmaller(const oxColorScaleElement& a, const oxColorScaleElement& b)
    {
        return a.m_pos < b.m_pos;
    }

private:
    double m_pos = 0.0;
    QColor m_color = Qt::black;
};

class oxColorScale {
public:
    using Shared = QSharedPointer<oxColorScale>;

    // A custom label of the scale: a value and its text, ordered by value.
    struct Label {
        double value = 0.0;
        QString text;
        Label() = default;
        Label(double v, const QString& t = QString()) : value(v), text(t) {}
        bool operator<(const Label& o) const { return value < o.value; }
    };
    using LabelSet = std::set<Label>;

    // A new scale with a fresh UUID.
    static Shared Create(const QString& name);
    explicit oxColorScale(const QString& name, const QString& uuid = QString());
    virtual ~oxColorScale() = default;

    const QString& getName() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    const QString& getUuid() const { return m_uuid; }
    void setUuid(const QString& uuid) { m_uuid = uuid; }
    void generateNewUuid();

    // A relative scale spans the field's range; an absolute one a fixed [min, max].
    bool isRelative() const { return m_relative; }
    void setRelative() { m_relative = true; }
    void setAbsolute(double minVal, double maxVal);
    double getAbsoluteMin() const { return m_absoluteMin; }
    double getAbsoluteMax() const { return m_absoluteMax; }

    bool isLocked() const { return m_locked; }
    void setLocked(bool state) { m_locked = state; }

    // The two display switches that plug-ins set directly: show only the custom labels on the
    // colour ramp, and keep the scale out of the user's editor (read-only).
    bool m_showOnlyCustomLabels = false;
    bool m_readOnly = false;

    // Steps. insert keeps them unsorted until update() unless autoUpdate is set.
    void insert(const oxColorScaleElement& step, bool autoUpdate = true);
    void remove(int index, bool autoUpdate = true);
    void clear();
    int stepCount() const { return int(m_steps.size()); }
    const oxColorScaleElement& step(int index) const { return m_steps[index]; }
    // Sorts the steps by position and marks the scale usable when it has at least two steps.
    void update();
    bool isValid() const { return m_updated && m_steps.size() >= 2; }

    // Colour at a relative position in [0, 1] (clamped), linear between steps; invalid
    // QColor for a scale that is not valid or a NaN position.
    QColor getColorByRelativePos(double relativePos) const;
    // Colour of a value for an absolute scale (or a value range for a relative one).
    QColor getColorByValue(double value, double minVal, double maxVal) const;

    LabelSet& customLabels() { return m_customLabels; }
    const LabelSet& customLabels() const { return m_customLabels; }

private:
    QString m_name;
    QString m_uuid;
    bool m_relative = true;
    bool m_locked = false;
    bool m_updated = false;
    double m_absoluteMin = 0.0;
    double m_absoluteMax = 1.0;
    QList<oxColorScaleElement> m_steps;
    LabelSet m_customLabels;
};

// Registry of colour scales by UUID. There is one process-wide instance; the host's
// main-application interface hands it out too.
class oxColorScalesManager {
public:
    static oxColorScalesManager* GetUniqueInstance();
    // Drops the process-wide instance's scales (tests).
    static void ReleaseUniqueInstance();

    // Registers the scale under its UUID, replacing a scale that had the same UUID. A null
    // scale or one without UUID is refused.
    bool addScale(const oxColorScale::Shared& scale);
    oxColorScale::Shared getScale(const QString& uuid) const;
    bool removeScale(const QString& uuid);
    QList<oxColorScale::Shared> scales() const;
    int count() const;
    void clear();

    // The default scale (blue-green-yellow-red) used by fields without a scale of their own.
    static oxColorScale::Shared GetDefaultScale();

private:
    mutable QMutex m_mutex;
    QMap<QString, oxColorScale::Shared> m_scales;
};
