#pragma once
// Entity tree of the host database: the base object (name, enabled flag, meta-data, class
// code, unique id), its display side, the hierarchy node that owns its children, and the
// shifted object that holds the global shift and scale of clouds and meshes.

#include "oxTypes.h"

#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

#include <atomic>
#include <vector>

// Class codes answered by oxObject::getClassID. isA compares exactly; isKindOf tests the bits,
// so every hierarchy node is a kind of HIERARCHY_OBJECT.
namespace oxClass {
enum : unsigned {
    OBJECT = 0,
    HIERARCHY_OBJECT = 1,
    POINT_CLOUD = 256 | HIERARCHY_OBJECT, // 257
    MESH = 512 | HIERARCHY_OBJECT,        // 513
    LABEL_2D = 1024 | HIERARCHY_OBJECT,   // 1025
};
}

// Source of the unique ids of entities. The host owns one and hands it to every plug-in, so
// entities made in a plug-in draw their ids from the same sequence.
class oxUniqueIDGenerator {
public:
    virtual ~oxUniqueIDGenerator() = default;
    // Gives the next id (never 0, never the "ask the generator" value 0xFFFFFFFF).
    unsigned fetchOne();
    unsigned getLast() const { return m_last.load(); }
    // Makes sure the next ids come after the given one (used when loading stored entities).
    void update(unsigned lastID);

    using Shared = QSharedPointer<oxUniqueIDGenerator>;

private:
    std::atomic<unsigned> m_last{0};
};

class oxObject {
public:
    // Passing this id asks the current unique-id generator for a fresh one.
    static constexpr unsigned GENERATE_ID = 0xFFFFFFFFu;

    explicit oxObject(const QString& name = QString(), unsigned uniqueID = GENERATE_ID);
    virtual ~oxObject() = default;

    oxObject(const oxObject&) = delete;
    oxObject& operator=(const oxObject&) = delete;

    virtual unsigned getClassID() const { return oxClass::OBJECT; }
    bool isA(unsigned classID) const { return getClassID() == classID; }
    bool isKindOf(unsigned classID) const { return (getClassID() & classID) == classID; }

    virtual QString getName() const { return m_name; }
    virtual void setName(const QString& name) { m_name = name; }

    unsigned getUniqueID() const { return m_uniqueID; }
    virtual void setUniqueID(unsigned id) { m_uniqueID = id; }

    bool isEnabled() const { return m_enabled; }
    virtual void setEnabled(bool state) { m_enabled = state; }
    void toggleActivation() { setEnabled(!m_enabled); }

    // Meta-data: a map of QString keys to QVariant values.
    const QVariantMap& metaData() const { return m_metaData; }
    QVariant getMetaData(const QString& key) const { return m_metaData.value(key); }
    bool hasMetaData(const QString& key) const { return m_metaData.contains(key); }
    // Copies every entry of the map; existing keys are replaced only when overwrite is set.
    void setMetaData(const QVariantMap& data, bool overwrite = false);
    // Sets (or replaces) one key.
    void setMetaData(const QString& key, const QVariant& value);
    bool removeMetaData(const QString& key) { return m_metaData.remove(key) > 0; }
    void clearMetaData() { m_metaData.clear(); }

    // Installs the generator that new entities of this process draw their ids from; a null
    // pointer restores the library's own generator.
    static void SetUniqueIDGenerator(const oxUniqueIDGenerator::Shared& generator);
    static oxUniqueIDGenerator::Shared GetUniqueIDGenerator();
    static unsigned GetNextUniqueID();

protected:
    QString m_name;
    unsigned m_uniqueID;
    bool m_enabled = true;
    QVariantMap m_metaData;
};

// Display side of an entity. Only the state is kept here: there are no views in this layer,
// but plug-ins switch these flags and tests read them back.
class oxDrawableObject {
public:
    virtual ~oxDrawableObject() = default;

    bool isVisible() const { return m_visible; }
    virtual void setVisible(bool state) { m_visible = state; }
    void toggleVisibility() { setVisible(!m_visible); }

    bool colorsShown() const { return m_colorsDisplayed; }
    virtual void showColors(bool state) { m_colorsDisplayed = state; }
    void toggleColors() { showColors(!colorsShown()); }

    bool normalsShown() const { return m_normalsDisplayed; }
    virtual void showNormals(bool state) { m_normalsDisplayed = state; }
    void toggleNormals() { showNormals(!normalsShown()); }

    bool sfShown() const { return m_sfDisplayed; }
    virtual void showSF(bool state) { m_sfDisplayed = state; }
    void toggleSF() { showSF(!sfShown()); }

    uint8_t getPointSize() const { return m_pointSize; }
    void setPointSize(uint8_t size) { m_pointSize = size; }

    // Marks the entity's display as stale; counted so tests can see the request.
    virtual void prepareDisplayForRefresh() { ++m_refreshRequests; }
    unsigned refreshRequestCount() const { return m_refreshRequests; }

protected:
    bool m_visible = true;
    bool m_colorsDisplayed = false;
    bool m_normalsDisplayed = false;
    bool m_sfDisplayed = false;
    uint8_t m_pointSize = 0; // 0 = the view's default size
    unsigned m_refreshRequests = 0;
};

// A node of the entity tree. It owns the children it was given with the DP_DELETE_OTHER bit
// among their dependency flags (the usual flags are DP_PARENT_OF_OTHER = 24).
class oxHObject : public oxObject, public oxDrawableObject {
public:
    enum DependencyFlags : int {
        DP_NONE = 0,
        DP_NOTIFY_OTHER_ON_DELETE = 1,
        DP_NOTIFY_OTHER_ON_UPDATE = 2,
        DP_DELETE_OTHER = 8,
        DP_PARENT_OF_OTHER = 24, // delete the child with the parent, and be its parent
    };

    explicit oxHObject(const QString& name = QString(), unsigned uniqueID = GENERATE_ID);
    // Deletes the owned children; unowned children are only detached. A node that still has a
    // parent removes itself from it first, so deleting a child directly is safe.
    ~oxHObject() override;

    unsigned getClassID() const override { return oxClass::HIERARCHY_OBJECT; }

    // Adds a child at the given position (-1 or any out-of-range value appends). Refuses a
    // null child, the node itself, one of its ancestors and a child that already has a parent.
    bool addChild(oxHObject* child, int dependencyFlags = DP_PARENT_OF_OTHER, int insertIndex = -1);

    oxHObject* getParent() const { return m_parent; }
    unsigned getChildrenNumber() const { return static_cast<unsigned>(m_children.size()); }
    oxHObject* getChild(unsigned index) const;
    int getChildIndex(const oxHObject* child) const;
    // Dependency flags the child was added with (0 when it is not a child).
    int getDependencyFlagsWith(const oxHObject* child) const;
    bool isAncestorOf(const oxHObject* other) const;

    // Removes the child and deletes it when this node owns it.
    void removeChild(oxHObject* child);
    // Removes the child without deleting it; the caller takes it over.
    bool detachChild(oxHObject* child);
    void removeAllChildren();

    // All descendants of the given class code (depth-first, children in order).
    void filterChildren(std::vector<oxHObject*>& out, bool recursive = true,
                        unsigned classID = oxClass::OBJECT, bool strict = false) const;

    // Objects that hold a pointer to this one without owning it (a mesh and its vertex cloud)
    // are told when it is deleted, whichever tree either of them hangs in.
    void addDeletionListener(oxHObject* listener);
    void removeDeletionListener(oxHObject* listener);

protected:
    // Called while `other`, which this object listens to, is being deleted.
    virtual void onDeletionOf(oxHObject* other) { (void)other; }

private:
    struct ChildEntry {
        oxHObject* object;
        int flags;
    };
    oxHObject* m_parent = nullptr;
    std::vector<ChildEntry> m_children;
    std::vector<oxHObject*> m_deletionListeners;
};

// Global shift and scale of an entity whose coordinates are stored as local floats:
// global = local / scale - shift.
class oxShiftedObject : public oxHObject {
public:
    using oxHObject::oxHObject;

    const oxVec3d& getGlobalShift() const { return m_globalShift; }
    double getGlobalScale() const { return m_globalScale; }
    virtual void setGlobalShift(const oxVec3d& shift) { m_globalShift = shift; }
    void setGlobalShift(double x, double y, double z) { setGlobalShift(oxVec3d(x, y, z)); }
    virtual void setGlobalScale(double scale) { m_globalScale = scale; }
    bool isShifted() const { return m_globalShift != oxVec3d() || m_globalScale != 1.0; }
    // Takes the shift and scale of another entity.
    void copyGlobalShiftAndScale(const oxShiftedObject& source);

    oxVec3d toGlobal3d(const oxVec3f& local) const
    {
        return {local.x / m_globalScale - m_globalShift.x, local.y / m_globalScale - m_globalShift.y,
                local.z / m_globalScale - m_globalShift.z};
    }
    oxVec3f toLocal3f(const oxVec3d& global) const
    {
        return {float((global.x + m_globalShift.x) * m_globalScale),
                float((global.y + m_globalShift.y) * m_globalScale),
                float((global.z + m_globalShift.z) * m_globalScale)};
    }

protected:
    oxVec3d m_globalShift{0, 0, 0};
    double m_globalScale = 1.0;
};
