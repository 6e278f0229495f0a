/*
 * Gives objects their unique ids and metadata, and links them into a tree with deletion notices.
 * Ids come from a replaceable shared generator whose handle is guarded by a mutex, while the
 * counter itself advances atomically. In the tree, a node's m_parent and its entry in the parent's
 * m_children are set and cleared together by addChild and detachChild. Destruction first tells the
 * listeners, then leaves the parent, then releases the children.
 */
#include "oxObject.h"

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>

unsigned oxUniqueIDGenerator::fetchOne()
{
    unsigned next = 0;
    unsigned expected = m_last.load();
    do {
        next = expected + 1;
        // Skip 0 and the "generate" marker when the sequence wraps.
        if (next == oxObject::GENERATE_ID || next == 0) next = 1;
    } while (!m_last.compare_exchange_weak(expected, next));
    return next;
}

// Raises the counter but never lowers it: with m_last at 50, update(30) changes nothing, while
// update(80) makes the next fetch return 81.
void oxUniqueIDGenerator::update(unsigned lastID)
{
    if (lastID == oxObject::GENERATE_ID) return;
    unsigned current = m_last.load();
    while (current < lastID && !m_last.compare_exchange_weak(current, lastID)) {
    }
}

namespace {
QMutex& generatorMutex()
{
    static QMutex m;
    return m;
}
oxUniqueIDGenerator::Shared& defaultGenerator()
{
    static oxUniqueIDGenerator::Shared g(new oxUniqueIDGenerator);
    return g;
}
oxUniqueIDGenerator::Shared& currentGenerator()
{
    static oxUniqueIDGenerator::Shared g = defaultGenerator();
    return g;
}
} // namespace

void oxObject::SetUniqueIDGenerator(const oxUniqueIDGenerator::Shared& generator)
{
    QMutexLocker lock(&generatorMutex());
    // A null generator brings back the default one.
    currentGenerator() = generator ? generator : defaultGenerator();
}

oxUniqueIDGenerator::Shared oxObject::GetUniqueIDGenerator()
{
    QMutexLocker lock(&generatorMutex());
    return currentGenerator();
}

unsigned oxObject::GetNextUniqueID()
{
    // The mutex covers only the lookup of the generator; the fetch relies on the atomic counter.
    return GetUniqueIDGenerator()->fetchOne();
}

oxObject::oxObject(const QString& name, unsigned uniqueID)
    : m_name(name), m_uniqueID(uniqueID == GENERATE_ID ? GetNextUniqueID() : uniqueID)
{
}

void oxObject::setMetaData(const QVariantMap& data, bool overwrite)
{
    for (auto it = data.constBegin(); it != data.constEnd(); ++it) {
        if (overwrite || !m_metaData.contains(it.key())) m_metaData.insert(it.key(), it.value());
    }
}

void oxObject::setMetaData(const QString& key, const QVariant& value)
{
    m_metaData.insert(key, value);
}

// ---------------------------------------------------------------------------------------------

oxHObject::oxHObject(const QString& name, unsigned uniqueID) : oxObject(name, uniqueID) {}

oxHObject::~oxHObject()
{
    // Listeners first: a listener may be this node's own child, deleted just below.
    const std::vector<oxHObject*> listeners = std::move(m_deletionListeners);
    // Emptied before the callbacks, so a listener that unregisters during its own call does not
    // disturb the loop. Derived destructors have already run by now, so onDeletionOf should use
    // the pointer for comparison only.
    m_deletionListeners.clear();
    for (oxHObject* listener : listeners) listener->onDeletionOf(this);
    if (m_parent) m_parent->detachChild(this);
    removeAllChildren();
}

void oxHObject::addDeletionListener(oxHObject* listener)
{
    if (listener && listener != this &&
        std::find(m_deletionListeners.begin(), m_deletionListeners.end(), listener) ==
            m_deletionListeners.end())
        m_deletionListeners.push_back(listener);
}

void oxHObject::removeDeletionListener(oxHObject* listener)
{
    std::erase(m_deletionListeners, listener);
}

bool oxHObject::addChild(oxHObject* child, int dependencyFlags, int insertIndex)
{
    // Refusing a child that has a parent keeps each node in one list at most, and refusing an
    // ancestor keeps the tree free of cycles.
    if (!child || child == this || child->m_parent || child->isAncestorOf(this)) return false;
    ChildEntry entry{child, dependencyFlags};
    // With three children, index 1 inserts before the second; -1 or 3 appends.
    if (insertIndex < 0 || static_cast<size_t>(insertIndex) >= m_children.size())
        m_children.push_back(entry);
    else
        m_children.insert(m_children.begin() + insertIndex, entry);
    child->m_parent = this;
    return true;
}

oxHObject* oxHObject::getChild(unsigned index) const
{
    return index < m_children.size() ? m_children[index].object : nullptr;
}

int oxHObject::getChildIndex(const oxHObject* child) const
{
    for (size_t i = 0; i < m_children.size(); ++i)
        if (m_children[i].object == child) return static_cast<int>(i);
    return -1;
}

int oxHObject::getDependencyFlagsWith(const oxHObject* child) const
{
    const int i = getChildIndex(child);
    return i < 0 ? 0 : m_children[i].flags;
}

bool oxHObject::isAncestorOf(const oxHObject* other) const
{
    // Starts at the parent, so a node is not its own ancestor.
    for (const oxHObject* p = other ? other->m_parent : nullptr; p; p = p->m_parent)
        if (p == this) return true;
    return false;
}

bool oxHObject::detachChild(oxHObject* child)
{
    const int i = getChildIndex(child);
    if (i < 0) return false;
    m_children.erase(m_children.begin() + i);
    child->m_parent = nullptr;
    return true;
}

void oxHObject::removeChild(oxHObject* child)
{
    const int i = getChildIndex(child);
    if (i < 0) return;
    // Read before detachChild erases the entry that holds the flags. Without DP_DELETE_OTHER the
    // child is only unlinked and lives on.
    const bool owned = (m_children[i].flags & DP_DELETE_OTHER) != 0;
    detachChild(child);
    if (owned) delete child;
}

void oxHObject::removeAllChildren()
{
    while (!m_children.empty()) removeChild(m_children.back().object);
}

void oxHObject::filterChildren(std::vector<oxHObject*>& out, bool recursive, unsigned classID,
                               bool strict) const
{
    // Matches are appended to out, which is not cleared, and a parent comes before its
    // descendants. Children of a node that does not match are still searched.
    for (const ChildEntry& e : m_children) {
        if (strict ? e.object->isA(classID) : e.object->isKindOf(classID)) out.push_back(e.object);
        if (recursive) e.object->filterChildren(out, true, classID, strict);
    }
}

void oxShiftedObject::copyGlobalShiftAndScale(const oxShiftedObject& source)
{
    setGlobalShift(source.getGlobalShift());
    setGlobalScale(source.getGlobalScale());
}
